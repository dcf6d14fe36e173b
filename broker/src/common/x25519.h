// X25519 (RFC 7748): public keys of the broker's static keys (AES-only and management) and the
// shared secret of a key agreement, shared by the broker core, the management API and the key
// commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/secure.h"

namespace zolt {

// The unpadded base64url text (43 characters) of the X25519 public key of `private_key`; the key
// is clamped as RFC 7748 says when it is used. Wipes its own copy of the private key. Never fails:
// OpenSSL refuses no 32-byte X25519 key, and an allocation failure aborts the process.
std::string x25519_public_key_b64url(std::array<std::uint8_t, 32> private_key);

// The raw 32-byte public key of `private_key`, under the same terms.
std::array<std::uint8_t, 32> x25519_public_key(const std::array<std::uint8_t, 32>& private_key);

// X25519(private_key, peer_public). Fails when the result is all zeros (a peer key of small
// order, which would make the secret known to anyone) or OpenSSL refuses the keys.
Result<SecretBytes> x25519_shared_secret(const std::array<std::uint8_t, 32>& private_key,
                                         const std::array<std::uint8_t, 32>& peer_public);

}  // namespace zolt
