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

Result<SecretBytes> x25519_shared_secret(const std::array<std::uint8_t, 32>& private_key,
                                         const std::array<std::uint8_t, 32>& peer_public) {
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  // OpenSSL keeps its own copy of the private key and wipes it when the key is freed.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32),
           &EVP_PKEY_free);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32),
            &EVP_PKEY_free);
  if (!own || !peer) return Error("X25519 key agreement failed");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
  SecretBytes shared(32);
  std::size_t length = shared.size();
  // OpenSSL itself refuses an all-zero result; the explicit test keeps that guarantee whatever
  // the provider does.
  std::uint8_t any = 0;
  if (ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) > 0 && length == 32) {
    for (auto b : shared.span()) any |= b;
    if (any != 0) return shared;
  }
  return Error("X25519 key agreement failed");
}

}  // namespace zolt
