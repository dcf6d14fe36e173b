// HKDF-SHA256 (RFC 5869) on OpenSSL: the key derivation of AES-only sessions and of management
// sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/secure.h"

namespace zolt {

// Extract with `salt` over `input_key`, then expand to `length` bytes with `info`. Fails only when
// OpenSSL refuses (a length above 255 * 32, an exhausted allocator), with OpenSSL's reason.
Result<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> input_key,
                                std::span<const std::uint8_t> info, std::size_t length);

}  // namespace zolt
