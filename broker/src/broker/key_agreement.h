// Key material of a session and the AES-only key agreement (X25519, then HKDF-SHA256).
// Pure functions on OpenSSL; working copies of private keys and shared secrets are wiped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/secure.h"

namespace zolt::broker {

using Key32 = std::array<std::uint8_t, 32>;
using Prefix = std::array<std::uint8_t, 4>;

// One record key and the four nonce prefixes of a session; wiped on destruction.
struct KeyMaterial {
  Key32 key{};
  Prefix client_prefix{};
  Prefix server_prefix{};
  Prefix udp_client_prefix{};
  Prefix udp_server_prefix{};
  ~KeyMaterial();
};

// Random key and four pairwise distinct random prefixes (drawn again until distinct, so no nonce
// repeats under the shared key).
Result<KeyMaterial> generate_key_material();

// Decodes the client's public key and salt; InvalidKeyAgreement's text on any malformed input.
Result<std::pair<Key32, Key32>> decode_key_pair(std::string_view public_text,
                                                std::string_view salt_text);

// X25519(static, client) then HKDF-SHA256(salt, info "ZOLT/1 AES-only session key"). A client key
// that gives an all-zero shared secret (a low-order point) is refused as invalid material.
Result<Key32> derive_session_key(const Key32& static_private, const Key32& client_public,
                                 const Key32& salt);

}  // namespace zolt::broker
