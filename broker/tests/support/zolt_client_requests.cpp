// The client's side of the conversation: Hello, key exchange, Auth, Subscribe, Publish, MsgAck
// and Ping, each matched to its answer by "requestId".
#include <cstring>

#include "common/base64url.h"
#include "support/zolt_client.h"
#include "support/zolt_key_agreement.h"

namespace zolt::test {

using protocol::RecordCipher;
using protocol::RecordType;

namespace {

// A missing key, a value that is not a string and a header that is not an object all give the
// empty string. Callers therefore cannot tell an absent member from an empty one, and treat both
// as absent.
std::string string_member(const Json& header, const char* key) {
  if (!header.is_object()) return {};
  auto it = header.find(key);
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent prefix is decoded as empty text and so ends in an error, never in a prefix of zeros.
// The size check has to come before the copy, which reads exactly 4 bytes: "AAAAAA" (6 characters)
// decodes to 4 bytes and passes, "AAAA" decodes to 3 and is refused.
Result<RecordCipher::Prefix> decode_prefix(const Json& header, const char* key) {
  const std::string text = string_member(header, key);
  ZOLT_TRY(auto bytes, base64url_decode(text).context("decode {} of the Key record", key));
  if (bytes.size() != 4) return Error::format("{} of the Key record is not 4 bytes", key);
  RecordCipher::Prefix prefix{};
  std::memcpy(prefix.data(), bytes.data(), 4);
  return prefix;
}

// An Error record without a "code" still becomes a refusal, with nothing after the colon.
Error refusal(const char* request, const protocol::Record& record) {
  return Error::format("{} refused: {}", request, string_member(record.header, "code"));
}

}  // namespace

// HelloAck is passed twice because await_answer() takes two types and Hello has just one answer.
// The header is copied into hello_ack_ before it is moved out to the caller; the other order would
// remember an emptied header.
Result<Json> ZoltClient::hello() {
  const std::string id = next_request_id();
  ZOLT_TRY_STATUS(send(RecordType::Hello, Json{{"requestId", id}}));
  ZOLT_TRY(protocol::Record ack, await_answer(id, RecordType::HelloAck, RecordType::HelloAck,
                                              options_.timeout));
  connection_id_ = string_member(ack.header, "connectionId");
  hello_ack_ = ack.header;
  return std::move(ack.header);
}

// All four prefixes and the key size are checked before the first assignment, so a malformed Key
// record leaves the ciphers and the token as they were.
Status ZoltClient::install_keys(std::span<const std::uint8_t> key, const Json& header) {
  // The client mirrors the broker: it seals with the client prefixes and opens with the server's.
  ZOLT_TRY(auto client_prefix, decode_prefix(header, "clientPrefix"));
  ZOLT_TRY(auto server_prefix, decode_prefix(header, "serverPrefix"));
  ZOLT_TRY(auto udp_client_prefix, decode_prefix(header, "udpClientPrefix"));
  ZOLT_TRY(auto udp_server_prefix, decode_prefix(header, "udpServerPrefix"));
  if (key.size() != RecordCipher::kKeySize) return Error("record key is not 32 bytes");
  // Both ciphers get the same record key. They differ in their prefixes and in the last argument,
  // so swapping a UDP prefix with a stream prefix gives ciphers that no longer match the broker's.
  stream_cipher_.emplace(key, client_prefix, server_prefix, false);
  datagram_cipher_.emplace(key, udp_client_prefix, udp_server_prefix, true);
  // Assigned even when the member is absent, unlike in auth(): a Key record without a token clears
  // the one held before.
  udp_token_ = string_member(header, "udpAssociationToken");
  return {};
}

// The private key stays in `offer` for the whole round trip, because it is needed again once the
// broker's answer is known. The first KeyRequest goes out unsealed, as no cipher is installed
// until the answer has been read.
Result<Json> ZoltClient::key_exchange() {
  ZOLT_TRY(AesOnlyOffer offer, make_aes_only_offer());
  const std::string id = next_request_id();
  // The agreement material is sent in every mode: brokers not in AES-only mode do not read it.
  Json request{{"requestId", id},
               {"clientKeyAgreementPublicKey", base64url_encode(offer.public_key)},
               {"clientKeyAgreementSalt", base64url_encode(offer.salt)}};
  ZOLT_TRY_STATUS(send(RecordType::KeyRequest, std::move(request)));
  ZOLT_TRY(protocol::Record answer,
           await_answer(id, RecordType::Key, RecordType::Key, options_.timeout));
  const Json& header = answer.header;
  // A broker without sealing answers with success too: the caller gets the header, but no cipher
  // is installed and later records stay plain.
  if (header.is_object() && header.value("disabled", false) == true) return header;

  // A "key" member decides the case before "mode" or the pinned key is looked at. The key pair
  // drawn above then goes unused.
  if (header.contains("key")) {
    ZOLT_TRY(SecretBytes key, base64url_decode_secret(string_member(header, "key"))
                                  .context("decode key of the Key record"));
    ZOLT_TRY_STATUS(install_keys(key.span(), header));
    return header;
  }
  const std::string mode = string_member(header, "mode");
  if (mode != kAesOnlyMode) {
    return Error::format("Key record has neither a key nor mode {} (mode \"{}\")", kAesOnlyMode,
                         mode);
  }
  // The pin comes from the first source that has one: the options, then the HelloAck remembered by
  // hello(), then this Key record. In the last case the comparison below holds trivially. It
  // compares text, not decoded bytes, so a configured key must be spelled exactly as the broker
  // sends it.
  const std::string offered = string_member(header, "brokerStaticPublicKey");
  std::string pinned = options_.broker_public_key;
  if (pinned.empty() && hello_ack_ && hello_ack_->contains("aesOnlyKeyAgreement")) {
    pinned = string_member((*hello_ack_)["aesOnlyKeyAgreement"], "brokerStaticPublicKey");
  }
  if (pinned.empty()) pinned = offered;
  if (offered != pinned) {
    return Error::format("broker static public key {} is not the pinned key {}", offered, pinned);
  }
  ZOLT_TRY(auto broker_key, base64url_decode(pinned).context("decode pinned broker key"));
  ZOLT_TRY(SecretBytes key, derive_aes_only_key(offer.private_key.span(), broker_key, offer.salt)
                                .context("derive AES-only record key"));
  ZOLT_TRY_STATUS(install_keys(key.span(), header));
  return header;
}

// AuthError is one of the two awaited types, so a wrong password returns at once with the broker's
// code instead of running into the time-out.
Result<Json> ZoltClient::auth(const std::string& client_id, const std::string& username,
                              const std::string& password) {
  const std::string id = next_request_id();
  ZOLT_TRY_STATUS(send(RecordType::Auth, Json{{"requestId", id},
                                              {"clientId", client_id},
                                              {"username", username},
                                              {"password", password}}));
  ZOLT_TRY(protocol::Record answer,
           await_answer(id, RecordType::AuthOk, RecordType::AuthError, options_.timeout));
  if (answer.record_type == RecordType::AuthError) {
    return Error::format("authentication failed ({})", string_member(answer.header, "code"));
  }
  connection_id_ = string_member(answer.header, "connectionId");
  // Only a token that is present replaces the stored one. When keys came first, the Key record has
  // already set udp_token_, and an AuthOk without a token must not erase it.
  if (std::string token = string_member(answer.header, "udpAssociationToken"); !token.empty()) {
    udp_token_ = std::move(token);
  }
  return std::move(answer.header);
}

// The order follows the flags in HelloAck, not options_.tls; a missing flag counts as false. With
// encryptionRequired true and tlsRequired false, keys come before Auth, so the password is sealed
// once they are installed. With both true, TLS already covers Auth and keys follow it. With
// encryptionRequired false there is no key exchange, whatever tlsRequired says.
Result<Json> ZoltClient::handshake(const std::string& client_id, const std::string& username,
                                   const std::string& password) {
  ZOLT_TRY(Json ack, hello());
  const bool sealing = ack.value("encryptionRequired", false);
  const bool tls = ack.value("tlsRequired", false);
  if (sealing && !tls) ZOLT_TRY_STATUS(key_exchange().context("AES-only key exchange"));
  ZOLT_TRY(Json ok, auth(client_id, username, password));
  if (sealing && tls) ZOLT_TRY_STATUS(key_exchange().context("TLS key exchange"));
  return ok;
}

Result<Json> ZoltClient::subscribe(const SubscribeOptions& o) {
  const std::string id = next_request_id();
  Json header{{"requestId", id}, {"filter", o.filter}, {"subscriptionId", o.subscription_id}};
  // Optional members are left out when unset, not sent as null or empty text. A `from` set to ""
  // is still sent, which differs from no `from` at all.
  if (o.from) header["from"] = *o.from;
  if (o.share_group) header["shareGroup"] = *o.share_group;
  if (o.worker_id) header["workerID"] = *o.worker_id;
  ZOLT_TRY_STATUS(send(RecordType::Subscribe, std::move(header)));
  ZOLT_TRY(protocol::Record answer,
           await_answer(id, RecordType::SubAck, RecordType::Error, options_.timeout));
  if (answer.record_type == RecordType::Error) return refusal("Subscribe", answer);
  return std::move(answer.header);
}

// Only UnsubAck ends the wait; an Error record is not taken as the answer here, unlike in
// subscribe().
Result<Json> ZoltClient::unsubscribe(const std::string& subscription_id) {
  const std::string id = next_request_id();
  ZOLT_TRY_STATUS(send(RecordType::Unsubscribe,
                       Json{{"requestId", id}, {"subscriptionId", subscription_id}}));
  ZOLT_TRY(protocol::Record answer,
           await_answer(id, RecordType::UnsubAck, RecordType::UnsubAck, options_.timeout));
  return std::move(answer.header);
}

// Static, so it cannot draw an id itself: a caller that queues publishes takes one from
// next_request_id() and matches the PubAck to it. Presence is what counts for the optional
// members, so a publisherSequence of 0 is sent.
Json ZoltClient::publish_header(const std::string& topic, const std::string& request_id,
                                const PublishOptions& o) {
  Json header{{"requestId", request_id}, {"topic", topic}};
  if (o.publisher_session_id) header["publisherSessionId"] = *o.publisher_session_id;
  if (o.publisher_sequence) header["publisherSequence"] = *o.publisher_sequence;
  if (o.metadata) header["metadata"] = *o.metadata;
  return header;
}

Result<Json> ZoltClient::publish(const std::string& topic, std::string_view payload,
                                 const PublishOptions& options) {
  const std::string id = next_request_id();
  ZOLT_TRY_STATUS(send(RecordType::Publish, publish_header(topic, id, options), payload));
  ZOLT_TRY(protocol::Record answer,
           await_answer(id, RecordType::PubAck, RecordType::Error, options_.timeout));
  if (answer.record_type == RecordType::Error) return refusal("Publish", answer);
  return std::move(answer.header);
}

// MsgAck carries no "requestId" because nothing answers it, so success means only that the record
// was encoded and, with `flush_now`, written. To batch three acks, pass false for the first two
// and true for the third: one flush writes them all.
Status ZoltClient::ack(const std::string& subscription_id, const std::string& topic,
                       std::uint64_t topic_sequence, bool flush_now) {
  ZOLT_TRY_STATUS(queue(RecordType::MsgAck, Json{{"subscriptionId", subscription_id},
                                                 {"topic", topic},
                                                 {"topicSequence", topic_sequence}}));
  return flush_now ? flush() : Status{};
}

Result<Json> ZoltClient::ping() {
  const std::string id = next_request_id();
  ZOLT_TRY_STATUS(send(RecordType::Ping, Json{{"requestId", id}}));
  ZOLT_TRY(protocol::Record answer,
           await_answer(id, RecordType::Pong, RecordType::Pong, options_.timeout));
  return std::move(answer.header);
}

// Uses up a request number although nothing waits for it: if this record is "c7", the next request
// is "c8".
Status ZoltClient::close_record() { return send(RecordType::Close, Json{{"requestId", next_request_id()}}); }

}  // namespace zolt::test
