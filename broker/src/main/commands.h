// The command bodies that run_main dispatches to. Each returns success or its error chain; output
// goes to standard output.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"
#include "main/command_line.h"

namespace zolt::cli {

class Runtime;

// The service; returns after the orderly shutdown, or with the first start-up or accept failure.
Status run_serve(Runtime& runtime, const std::filesystem::path& data_dir);

Status run_bootstrap(const Bootstrap& command);
Status run_recover_admin(const RecoverAdmin& command);

// A one-time administrator password: 24 random bytes as 32 base64url characters.
Result<SecretString> generate_admin_password();

// True when `text` contains "already exists" (case-sensitive).
bool mentions_already_exists(std::string_view text);

// Runs the parsed command to its end; no subcommand runs the service from "broker/data".
Status run_main(Runtime& runtime, const Args& args);

}  // namespace zolt::cli
