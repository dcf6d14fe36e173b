#include "common/x25519.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/base64url.h"
#include "common/secure.h"

namespace zolt {

std::array<std::uint8_t, 32> x25519_public_key(const std::array<std::uint8_t, 32>& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                   private_key.size()),
      &EVP_PKEY_free);
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    // Only an exhausted allocator gets here; a public key made of zeros would be worse than dying.
    std::fputs("X25519 public key derivation failed\n", stderr);
    std::abort();
  }
  return public_key;
}

std::string x25519_public_key_b64url(std::array<std::uint8_t, 32> private_key) {
  const auto public_key = x25519_public_key(private_key);
  secure_wipe(private_key);
  return base64url_encode(public_key);
}

}  // namespace zolt
