// Publish over TCP (retained, acknowledged, de-duplicated) and UDP (best effort).
#include "broker/delivery.h"
#include "broker/fan_out.h"
#include "broker/handlers.h"
#include "broker/writer.h"
#include "topics/topics.h"

namespace zolt::broker {
namespace {

bool publish_allowed(const auth::AuthorizedPrincipal& principal, const std::string& topic,
                     std::size_t payload_size) {
  if (!topics::is_valid_topic_name(topic)) return false;
  bool matched = false;
  for (const auto& filter : principal.publish_filters) {
    if (topics::topic_matches(filter, topic)) {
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

}  // namespace

asio::awaitable<Status> handle_publish(StatePtr state, SessionPtr session, Json header,
                                       std::string payload, bool retain) {
  using protocol::RecordType;
  auth::PrincipalPtr principal = co_await refresh_principal_policy(session, state->credentials);
  if (!principal) co_return Error("not authenticated");
  ZOLT_CO_TRY(std::string topic, protocol::require_str_field(header, "topic"));
  if (!publish_allowed(*principal, topic, payload.size()))
    co_return send_error_record(*session, header, "publish_not_authorized");

  Json metadata = Json::object();
  if (auto it = header.find("metadata"); it != header.end()) metadata = *it;
  auto topic_text = topics::make_shared_text(std::move(topic));
  auto publisher_id = topics::make_shared_text(principal->client_id);

  if (!retain) {
    auto message = std::make_shared<topics::PublishedMessage>();
    message->metadata = std::move(metadata);
    message->topic = topic_text;
    message->payload = std::make_shared<const std::string>(std::move(payload));
    message->publisher_client_id = publisher_id;
    message->sequence = 0;
    message->received_at = Clock::now();
    fan_out_message(state, std::move(message), false);
    co_return Status{};
  }

  std::string session_id = session->connection_id;
  if (auto it = header.find("publisherSessionId"); it != header.end() && it->is_string())
    session_id = it->get<std::string>();
  const std::uint64_t sequence = publisher_sequence(header);
  const std::string request_id = protocol::header_request_id(header);
  // A duplicate names the first publication, whose topic may differ from the one asked for:
  // the de-duplication key does not include the topic.
  // Written straight as the compact text of its JSON object, members in name order: building
  // and serialising the object cost more than the rest of the answer.
  auto pub_ack = [&](const std::string& acked_topic, std::uint64_t topic_sequence, bool duplicate) {
    std::string text = duplicate ? "{\"duplicate\":true" : "{\"duplicate\":false";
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
  topics::Publisher publisher{publisher_id, principal->username, session_id, sequence};
  // The PubAck and the fan-out run under the topic's own lock, so subscribers of one topic see
  // its messages in sequence order and the PubAck precedes every Message of it.
  topics::AppendResult appended = state->topics.append_retained(
      topic_text, std::move(payload), std::move(metadata), publisher,
      [&](const topics::AppendResult& r) {
        acked = pub_ack(*r.topic, r.sequence, false);
        // Fanned out even when the PubAck could not be queued: the message is retained and
        // remembered for de-duplication, so a retry would never deliver it.
        fan_out_now(state, r.message, false, *state->index.match(*r.topic));
      });
  if (appended.duplicate) co_return pub_ack(*appended.topic, appended.sequence, true);
  if (appended.trim) gap_pass(*state, *appended.trim, appended.trim_stamp);
  co_return acked;
}

}  // namespace zolt::broker
