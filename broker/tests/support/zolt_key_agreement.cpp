/*
 * Draws the key pair and salt that a KeyRequest offers, then turns the private half, the broker's
 * public key and the same salt into the 32-byte record key. make_aes_only_offer() comes first, and
 * its result must be kept until the broker has answered, because derive_aes_only_key() needs both
 * the private key and the salt again. The raw shared secret stays inside this code as input to
 * HKDF. A failing OpenSSL step ends in an Error, never in a partly filled key.
 */
#include "support/zolt_key_agreement.h"

#include "common/x25519.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

namespace zolt::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The sizes are checked first because the calls below are told to read 32 bytes whatever the span
// holds.
Result<SecretBytes> x25519_shared_secret(std::span<const std::uint8_t> private_key,
                                         std::span<const std::uint8_t> peer_public_key) {
  if (private_key.size() != 32 || peer_public_key.size() != 32) {
    return Error("X25519 keys must be 32 bytes");
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), 32));
  if (!own || !peer) return Error("load X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretBytes shared(32);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check after the derivation.
  std::size_t length = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != 32) {
    // OpenSSL refuses a low-order peer key whose shared secret would be all zeros.
    return Error("derive X25519 shared secret");
  }
  return shared;
}

}  // namespace

Result<AesOnlyOffer> make_aes_only_offer() {
  AesOnlyOffer offer;
  offer.private_key = SecretBytes(32);
  // Any 32 random bytes will do, since X25519 itself fixes the bits it needs.
  ZOLT_TRY_STATUS(random_bytes(offer.private_key.span()).context("draw X25519 private key"));
  ZOLT_TRY_STATUS(random_bytes(offer.salt).context("draw key agreement salt"));
  // x25519_public_key() is given a plain array, so the private key is copied out of its
  // SecretBytes for that one call and the copy wiped straight after.
  Bytes32 private_copy{};
  std::memcpy(private_copy.data(), offer.private_key.data(), private_copy.size());
  offer.public_key = x25519_public_key(private_copy);
  secure_wipe(private_copy);
  return offer;
}

Result<SecretBytes> derive_aes_only_key(std::span<const std::uint8_t> private_key,
                                        std::span<const std::uint8_t> peer_public_key,
                                        std::span<const std::uint8_t> salt) {
  ZOLT_TRY(SecretBytes shared, x25519_shared_secret(private_key, peer_public_key));
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  SecretBytes key(32);
  std::size_t length = key.size();
  // The label is passed without its terminating zero: strlen gives 27 bytes, where sizeof would
  // give 28 and a key that no longer matches the broker's.
  const auto* info = reinterpret_cast<const unsigned char*>(kAesOnlyInfo);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared.data(), static_cast<int>(shared.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(std::strlen(kAesOnlyInfo))) != 1 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &length) != 1 || length != 32) {
    return Error("expand AES-only session key with HKDF-SHA256");
  }
  return key;
}

}  // namespace zolt::test
