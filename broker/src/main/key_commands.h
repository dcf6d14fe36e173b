// The four key commands: the broker's static X25519 key of AES-only mode and the Ed25519 keys of
// management services. Each prints one base64url line on standard output or returns its error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace zolt::cli {

Status run_generate_aes_only_private_key();
Status run_aes_only_public_key(const std::optional<std::string>& private_key,
                               const std::optional<std::filesystem::path>& private_key_file,
                               bool private_key_stdin);
Status run_generate_management_service_key(const std::filesystem::path& private_key_file);
Status run_management_service_public_key(const std::filesystem::path& private_key_file);

}  // namespace zolt::cli
