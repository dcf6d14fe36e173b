// KeyRequest: record keys in TLS-sealing mode (a random key sent inside TLS) or AES-only mode
// (agreed by X25519 against the broker's static key, never sent).
#include "broker/handlers.h"
#include "broker/key_agreement.h"
#include "broker/writer.h"
#include "common/base64url.h"
#include "common/x25519.h"

namespace zolt::broker {

// Each refusal comes before the Key record is queued, and a failure to queue it returns too, so a
// failed request installs no cipher and no token.
Status handle_key_request(BrokerState& state, const SessionPtr& session, const Json& header) {
  using protocol::RecordType;
  const auto& cfg = state.config;
  if (cfg.tls.enabled && !principal_snapshot(*session)) return Error("not authenticated");
  const std::string request_id = protocol::header_request_id(header);
  if (!cfg.encryption.enabled)
    return queue_plain_record(*session, RecordType::Key,
                              {{"requestId", request_id}, {"disabled", true}});
  // Going on would replace the ciphers and the UDP token of a session that already uses them.
  if (session_key_ready(*session)) return Error("key already issued");

  ZOLT_TRY(KeyMaterial material, generate_key_material());
  const std::string token = random_b64url(16);
  Json key_header = {{"requestId", request_id},
                     {"keyId", random_b64url(8)},
                     {"clientPrefix", base64url_encode(material.client_prefix)},
                     {"serverPrefix", base64url_encode(material.server_prefix)},
                     {"udpClientPrefix", base64url_encode(material.udp_client_prefix)},
                     {"udpServerPrefix", base64url_encode(material.udp_server_prefix)},
                     {"udpAssociationToken", token}};
  if (cfg.tls.enabled) {
    key_header["key"] = base64url_encode(material.key);
  } else {
    // This can fail in two ways: a decoding error returns through ZOLT_TRY, while an empty result
    // means there is no static key to agree with.
    ZOLT_TRY(auto static_key, cfg.encryption.decode_static_key());
    if (!static_key) return Error("AES-only mode missing broker static private key");
    ZOLT_TRY(std::string public_text,
             protocol::require_str_field(header, "clientKeyAgreementPublicKey"));
    ZOLT_TRY(std::string salt_text, protocol::require_str_field(header, "clientKeyAgreementSalt"));
    ZOLT_TRY(auto pair, decode_key_pair(public_text, salt_text));
    key_header["mode"] = "x25519-hkdf-sha256";
    key_header["brokerStaticPublicKey"] = x25519_public_key_b64url(static_key->bytes);
    auto derived = derive_session_key(static_key->bytes, pair.first, pair.second);
    // Wiped before the result is checked, so the error return leaves no salt in the pair either.
    secure_wipe(pair.second);
    if (!derived.ok()) return std::move(derived).error();
    // Replaces the random key drawn above, which was never put in the header. The random prefixes
    // stay in use, since the header already carries them.
    material.key = *derived;
    secure_wipe(*derived);
  }
  // Queued before the ciphers exist, so the Key itself always travels in the clear.
  ZOLT_TRY_STATUS(queue_plain_record(*session, RecordType::Key, std::move(key_header)));
  {
    std::lock_guard lock(session->stream_cipher_mutex);
    session->stream_cipher.emplace(material.key, material.server_prefix, material.client_prefix,
                                   false);
    // Stored after the cipher is built, with release order: a thread that reads true with an
    // acquire load also sees the finished cipher.
    session->stream_key_ready.store(true, std::memory_order_release);
  }
  {
    // The datagram cipher shares the stream cipher's key, so its nonces stay apart only through
    // the separate UDP prefixes.
    std::lock_guard lock(session->datagram_cipher_mutex);
    session->datagram_cipher.emplace(material.key, material.udp_server_prefix,
                                     material.udp_client_prefix, true);
  }
  std::optional<std::string> previous;
  {
    // The old token is swapped out under its own lock, which is released before udp_mutex is
    // taken; the two are never held together here.
    std::unique_lock lock(session->udp_token_mutex);
    previous = std::exchange(session->udp_token, token);
  }
  std::unique_lock lock(state.udp_mutex);
  // Without this the old token would still lead to the session. On a first key there is none, and
  // nothing is erased.
  if (previous) state.udp_associations.erase(*previous);
  state.udp_associations[token] = session;
  return {};
}

}  // namespace zolt::broker
