// The client's half of AES-only key agreement: an X25519 key pair and salt offered in KeyRequest,
// and the record key derived from them and the broker's pinned static public key with
// HKDF-SHA256 (salt = the offered salt, info = "ZOLT/1 AES-only session key"), which is what the
// broker derives from its static private key and the client's public key.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/secure.h"

namespace zolt::test {

inline constexpr char kAesOnlyMode[] = "x25519-hkdf-sha256";
inline constexpr char kAesOnlyInfo[] = "ZOLT/1 AES-only session key";

using Bytes32 = std::array<std::uint8_t, 32>;

// An ephemeral key pair and salt for one KeyRequest; the private key is wiped with the offer.
struct AesOnlyOffer {
  SecretBytes private_key;
  Bytes32 public_key{};
  Bytes32 salt{};
};

// Draws a fresh private key and salt. Fails only when the random generator or X25519 fails.
Result<AesOnlyOffer> make_aes_only_offer();
// X25519 of `private_key` and `peer_public_key`, then HKDF-SHA256 extract with `salt` and expand
// with the info label to 32 bytes. Either side's private key with the other side's public key
// gives the same record key. Fails on keys that are not 32 bytes or an all-zero shared secret.
Result<SecretBytes> derive_aes_only_key(std::span<const std::uint8_t> private_key,
                                        std::span<const std::uint8_t> peer_public_key,
                                        std::span<const std::uint8_t> salt);

}  // namespace zolt::test
