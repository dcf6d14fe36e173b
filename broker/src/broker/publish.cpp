// Publish over TCP (retained, acknowledged, de-duplicated) and UDP (best effort).
#include <functional>

#include "broker/delivery.h"
#include "broker/fan_out.h"
#include "broker/handlers.h"
#include "broker/writer.h"
#include "topics/topics.h"

namespace zolt::broker {
namespace {

bool publish_allowed(const auth::AuthorizedPrincipal& principal, std::string_view topic,
                     std::size_t payload_size) {
  if (!topics::is_valid_topic_name(topic)) return false;
  bool matched = false;
  for (const auto& filter : principal.publish_filters) {
    if (topics::filter_matches_name(filter, topic)) {
      matched = true;
      break;
    }
  }
  if (!matched) return false;
  return !principal.max_payload_bytes || payload_size <= *principal.max_payload_bytes;
}

std::uint64_t publisher_sequence(const Json& header) {
  auto it = header.find("publisherSequence");
  if (it == header.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

std::uint64_t publisher_sequence(const protocol::FlatHeader& header) {
  const auto* member = header.find("publisherSequence");
  return member && member->kind == protocol::FlatHeader::Kind::kUnsigned ? member->number : 0;
}

// Taken out of the header, which is read afterwards only for other members.
Json take_metadata(Json& header) {
  if (auto it = header.find("metadata"); it != header.end()) return std::move(*it);
  return Json::object();
}

Json take_metadata(const protocol::FlatHeader& header) {
  using Kind = protocol::FlatHeader::Kind;
  const auto* member = header.find("metadata");
  if (member == nullptr) return Json::object();
  switch (member->kind) {
    case Kind::kString:
      return Json(std::string(member->text));
    case Kind::kUnsigned:
      return Json(member->number);
    case Kind::kTrue:
      return Json(true);
    case Kind::kFalse:
      return Json(false);
    case Kind::kNull:
      break;
  }
  return Json(nullptr);
}

std::optional<std::string_view> publisher_session_id(const Json& header) {
  if (auto it = header.find("publisherSessionId"); it != header.end() && it->is_string())
    return it->get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<std::string_view> publisher_session_id(const protocol::FlatHeader& header) {
  const auto* member = header.find("publisherSessionId");
  if (member && member->kind == protocol::FlatHeader::Kind::kString) return member->text;
  return std::nullopt;
}

// The principal's client id as the shared text its messages carry, made once per principal
// rather than once per message. Only the session's own read loop publishes with retention, so
// the cache needs no lock.
const topics::SharedText& publisher_client_id(Session& session,
                                              const auth::PrincipalPtr& principal) {
  if (session.client_id_principal != principal) {
    session.client_id_text = topics::make_shared_text(principal->client_id);
    session.client_id_principal = principal;
  }
  return session.client_id_text;
}

// A Json header, or a FlatHeader that the Json of the same text would answer alike; either lives
// until the handler ends.
template <typename Header>
asio::awaitable<Status> publish(StatePtr state, SessionPtr session, Header& header,
                                std::string payload, bool retain) {
  using protocol::RecordType;
  // Only the session's read loop publishes with retention, and it keeps the principal between
  // records: a copy per publication wrote the count of owners that the sessions of one principal
  // share, from every worker. A datagram's publication takes its own.
  auth::PrincipalPtr datagram_principal;
  auth::PrincipalPtr& principal = retain ? session->publishing_principal : datagram_principal;
  if (!principal_if_current(*session, principal))
    principal = co_await refresh_principal_policy(session, state->credentials);
  if (!principal) co_return Error("not authenticated");
  ZOLT_CO_TRY(std::string_view topic, protocol::require_str_view(header, "topic"));
  const std::string_view request_id = protocol::header_request_id_view(header);
  if (!publish_allowed(*principal, topic, payload.size()))
    co_return send_error_record(*session, request_id, "publish_not_authorized");

  Json metadata = take_metadata(header);

  if (!retain) {
    auto message = std::make_shared<const topics::PublishedMessage>(
        topics::PublishedMessage{std::move(metadata), topics::make_shared_text(std::string(topic)),
                                 std::make_shared<const std::string>(std::move(payload)),
                                 topics::make_shared_text(principal->client_id), 0, Clock::now()});
    fan_out_message(state, std::move(message), false);
    co_return Status{};
  }

  // Views of the session and of the header, both alive until the PubAck is queued.
  const std::string_view session_id =
      publisher_session_id(header).value_or(std::string_view(session->connection_id));
  const std::uint64_t sequence = publisher_sequence(header);
  // A duplicate names the first publication, whose topic may differ from the one asked for:
  // the de-duplication key does not include the topic.
  // Written straight as the compact text of its JSON object, members in name order: building
  // and serialising the object cost more than the rest of the answer.
  auto pub_ack = [&](const std::string& acked_topic, std::uint64_t topic_sequence, bool duplicate) {
    std::string text;
    // Room for the members without escapes: the answer is built in one allocation.
    text.reserve(160 + session_id.size() + request_id.size() + acked_topic.size());
    text += duplicate ? "{\"duplicate\":true" : "{\"duplicate\":false";
    text += ",\"publisherSequence\":";
    text += std::to_string(sequence);
    text += ",\"publisherSessionId\":";
    append_json_string(text, session_id);
    text += ",\"requestId\":";
    append_json_string(text, request_id);
    const std::size_t seq_at = text.size();
    text += ",\"topic\":";
    append_json_string(text, acked_topic);
    text += ",\"topicSequence\":";
    text += std::to_string(topic_sequence);
    text += '}';
    return queue_text_record(*session, RecordType::PubAck, std::move(text), seq_at);
  };

  Status acked{};
  topics::Publisher publisher{publisher_client_id(*session, principal), principal->username,
                              session_id, sequence};
  // The PubAck and the fan-out run under the topic's own lock, so subscribers of one topic see
  // its messages in sequence order and the PubAck precedes every Message of it.
  auto under_topic_lock = [&](const topics::AppendResult& r) {
    acked = pub_ack(*r.topic, r.sequence, false);
    // Fanned out even when the PubAck could not be queued: the message is retained and
    // remembered for de-duplication, so a retry would never deliver it.
    fan_out_now(state, r.message, false, *state->index.match(*r.topic));
  };
  // By reference: a std::function holding the lambda itself would allocate for every publish.
  topics::AppendResult appended = state->topics.append_retained(
      topic, std::move(payload), std::move(metadata), publisher, std::cref(under_topic_lock));
  if (appended.duplicate) co_return pub_ack(*appended.topic, appended.sequence, true);
  if (appended.trim) gap_pass(*state, *appended.trim, appended.trim_stamp);
  co_return acked;
}

}  // namespace

asio::awaitable<Status> handle_publish(StatePtr state, SessionPtr session, Json header,
                                       std::string payload, bool retain) {
  co_return co_await publish(std::move(state), std::move(session), header, std::move(payload),
                             retain);
}

asio::awaitable<Status> handle_flat_publish(StatePtr state, SessionPtr session,
                                            protocol::FlatRecord& record) {
  ZOLT_CO_TRY_STATUS(admit_record(*state, *session, record.record_type, record.encrypted));
  co_return co_await publish(std::move(state), std::move(session), record.header,
                             std::move(record.payload), true);
}

}  // namespace zolt::broker
