/*
 * Draws or derives the secrets from which a session's ciphers are built. The prefixes come from
 * generate_key_material in both modes. In AES-only mode the caller also runs decode_key_pair on
 * the client's text and hands both results to derive_session_key, whose output replaces the random
 * key. Decoding and agreement failures share one message, so the reply text does not reveal which
 * step refused the input.
 */
#include "broker/key_agreement.h"

#include <algorithm>

#include "common/base64url.h"
#include "common/hkdf.h"
#include "common/x25519.h"

namespace zolt::broker {
namespace {

constexpr std::string_view kInfo = "ZOLT/1 AES-only session key";
constexpr std::string_view kInvalidKeyAgreement = "invalid ZOLT AES-only key agreement material";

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
  // One equal pair among the four discards all of them and draws again; the key is kept.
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
  // The length must be checked before the copies below, which write into fixed 32-byte arrays: a
  // longer input would overrun them.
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
  auto shared = x25519_shared_secret(static_private, client_public);
  if (!shared.ok()) return invalid;
  // The view's size leaves out the terminating zero, so HKDF gets exactly 27 bytes; a client must
  // use the same ones to reach the same key.
  const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  auto derived = hkdf_sha256(salt, shared->span(), info, 32);
  if (!derived.ok()) return invalid;
  Key32 key{};
  std::copy(derived->data(), derived->data() + 32, key.begin());
  return key;
}

}  // namespace zolt::broker
