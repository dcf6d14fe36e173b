#include "broker/key_agreement.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "common/base64url.h"

namespace zolt::broker {
namespace {

constexpr std::string_view kInfo = "ZOLT/1 AES-only session key";
constexpr std::string_view kInvalidKeyAgreement = "invalid ZOLT AES-only key agreement material";

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

bool all_zero(std::span<const std::uint8_t> bytes) {
  std::uint8_t acc = 0;
  for (auto b : bytes) acc |= b;
  return acc == 0;
}

}  // namespace

KeyMaterial::~KeyMaterial() {
  secure_wipe(key);
  secure_wipe(client_prefix);
  secure_wipe(server_prefix);
  secure_wipe(udp_client_prefix);
  secure_wipe(udp_server_prefix);
}

Result<KeyMaterial> generate_key_material() {
  KeyMaterial m;
  ZOLT_TRY_STATUS(random_bytes(m.key));
  Prefix* prefixes[] = {&m.client_prefix, &m.server_prefix, &m.udp_client_prefix,
                        &m.udp_server_prefix};
  for (;;) {
    for (Prefix* p : prefixes) ZOLT_TRY_STATUS(random_bytes(*p));
    bool distinct = true;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) distinct = distinct && *prefixes[i] != *prefixes[j];
    if (distinct) return m;
  }
}

Result<std::pair<Key32, Key32>> decode_key_pair(std::string_view public_text,
                                               std::string_view salt_text) {
  std::pair<Key32, Key32> out{};
  auto pub = base64url_decode(public_text);
  if (!pub.ok() || pub->size() != 32) return Error(std::string(kInvalidKeyAgreement));
  auto salt = base64url_decode(salt_text);
  if (!salt.ok() || salt->size() != 32) return Error(std::string(kInvalidKeyAgreement));
  std::copy(pub->begin(), pub->end(), out.first.begin());
  std::copy(salt->begin(), salt->end(), out.second.begin());
  secure_wipe(salt->data(), salt->size());
  return out;
}

Result<Key32> derive_session_key(const Key32& static_private, const Key32& client_public,
                                 const Key32& salt) {
  const Error invalid{std::string(kInvalidKeyAgreement)};
    // OpenSSL keeps its own copy of the private key and wipes it when the key is freed.
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, static_private.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_public.data(), 32));
  if (!priv || !peer) return invalid;
  PkeyCtx derive(EVP_PKEY_CTX_new(priv.get(), nullptr));
  SecretBytes shared(32);
  std::size_t shared_len = shared.size();
  // OpenSSL itself refuses an all-zero X25519 result; the explicit test keeps that guarantee
  // whatever the provider does.
  if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(derive.get(), shared.data(), &shared_len) <= 0 || shared_len != 32 ||
      all_zero(shared.span())) {
    return invalid;
  }
  PkeyCtx hkdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Key32 key{};
  std::size_t key_len = key.size();
  if (!hkdf || EVP_PKEY_derive_init(hkdf.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(hkdf.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(hkdf.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(hkdf.get(), shared.data(), static_cast<int>(shared.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(hkdf.get(), reinterpret_cast<const unsigned char*>(kInfo.data()),
                                  static_cast<int>(kInfo.size())) <= 0 ||
      EVP_PKEY_derive(hkdf.get(), key.data(), &key_len) <= 0 || key_len != 32) {
    secure_wipe(key);
    return invalid;
  }
  return key;
}

}  // namespace zolt::broker
