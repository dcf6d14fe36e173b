// Ed25519 private keys of management services as PKCS#8 v2 PEM (RFC 5958 with the public key,
// RFC 8410, RFC 7468; 64-character lines ending in CR LF). OpenSSL 3.0 neither writes nor reads
// the v2 form, so its fixed DER layout is encoded and decoded here; OpenSSL only derives keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"

namespace zolt {

struct Ed25519Key {
  SecretBytes seed;  // the 32-byte private key of RFC 8032
  std::array<std::uint8_t, 32> public_key{};
};

// The key whose private key is `seed` (32 bytes).
Result<Ed25519Key> ed25519_from_seed(std::span<const std::uint8_t> seed);

// A new key whose seed is 32 bytes straight from the operating system's random source (getrandom).
// Error: "read the operating system's random source" over the system's message.
Result<Ed25519Key> generate_ed25519_key();

// The PEM text of `key`.
Result<SecretString> encode_ed25519_pkcs8_pem(const Ed25519Key& key);

// Reads a "PRIVATE KEY" PEM document holding an Ed25519 PKCS#8 key, v1 or v2. A public key in the
// document must be the one of the private key. The returned public key is always derived.
Result<Ed25519Key> decode_ed25519_pkcs8_pem(std::string_view pem);

}  // namespace zolt
