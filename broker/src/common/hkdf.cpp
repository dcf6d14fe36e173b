/*
 * Derives key bytes of the requested length with OpenSSL's HKDF in one pass, handing back either
 * the full buffer or an error.
 */
#include "common/hkdf.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace zolt {

Result<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> input_key,
                                std::span<const std::uint8_t> info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  SecretBytes out(length);
  // Goes in as the room in the buffer and comes back as the bytes written, so a short result
  // counts as failure.
  std::size_t out_length = length;
  // The null check must come first and init before the setters; `||` stops at the first failing
  // step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), input_key.data(), static_cast<int>(input_key.size())) <=
          0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &out_length) <= 0 || out_length != length) {
    return Error("HKDF-SHA256 derivation failed");
  }
  return out;
}

}  // namespace zolt
