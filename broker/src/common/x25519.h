// X25519 (RFC 7748) public keys of the broker's static AES-only key, shared by the broker core
// and the key commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zolt {

// The unpadded base64url text (43 characters) of the X25519 public key of `private_key`; the key
// is clamped as RFC 7748 says when it is used. Wipes its own copy of the private key. Never fails:
// OpenSSL refuses no 32-byte X25519 key, and an allocation failure aborts the process.
std::string x25519_public_key_b64url(std::array<std::uint8_t, 32> private_key);

// The raw 32-byte public key of `private_key`, under the same terms.
std::array<std::uint8_t, 32> x25519_public_key(const std::array<std::uint8_t, 32>& private_key);

}  // namespace zolt
