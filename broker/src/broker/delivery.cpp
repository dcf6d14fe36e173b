#include "broker/delivery.h"

#include <charconv>
#include <tuple>

#include "broker/communication.h"
#include "broker/writer.h"
#include "common/event.h"

namespace zolt::broker {
namespace {

void warn_header_too_large(const Session& target, const std::string& subscription_id,
                           std::string_view record, const std::string& topic, std::size_t bytes) {
  ZOLT_WARN(kTarget, "ZOLT routed record skipped because its header exceeds the limit",
            {"connection_id", target.connection_id}, {"subscription_id", subscription_id},
            {"record", record}, {"topic", topic}, {"header_bytes", bytes});
}

// A routed record whose header this subscriber's connection could never carry is skipped here:
// left on the queue it would end the subscriber's writer, so one client's message would end
// another client's session.
Status offer_routed(Session& target, OutboundRecord record, std::size_t header_bytes,
                    const std::string& subscription_id, std::string_view kind,
                    const std::string& topic) {
  std::size_t written = 0;
  Status offered = offer_limited_record(target, std::move(record), header_bytes, written);
  if (!offered.ok() && offered.error().message() == kHeaderTooLarge)
    warn_header_too_large(target, subscription_id, kind, topic, written);
  return offered;
}

}  // namespace

namespace {

// The compact text of a metadata value as the JSON writer gives it; the common absent metadata
// (the empty object) is written without running the writer, which allocates its output twice.
void append_metadata(std::string& out, const Json& metadata) {
  if (metadata.is_object() && metadata.empty())
    out += "{}";
  else
    out += metadata.dump();
}

}  // namespace

MessageHeaderBase message_header_base(const topics::PublishedMessage& message) {
  static constexpr std::string_view kHead = "{\"metadata\":";
  static constexpr std::string_view kPublisher = ",\"publisher\":{\"clientId\":";
  static constexpr std::string_view kReceivedAt = "},\"receivedAt\":";
  static constexpr std::string_view kTopic = ",\"topic\":";
  static constexpr std::string_view kSequence = ",\"topicSequence\":";
  auto text = std::make_shared<MessageHeaderText>();
  const std::string& client_id = *message.publisher_client_id;
  const std::string& topic = *message.topic;
  // Each value is written as the serialiser writes it inside a whole header, so the bytes are
  // those a JSON object of all the members would give. Reserved for the common case of strings
  // without escapes and empty metadata.
  std::string& out = text->text;
  out.reserve(kHead.size() + 2 + kPublisher.size() + client_id.size() + 2 + kReceivedAt.size() +
              kTopic.size() + topic.size() + 2 + kSequence.size() + 20 + 1);
  out += kHead;
  append_metadata(out, message.metadata);
  out += kPublisher;
  append_json_string(out, client_id);
  out += kReceivedAt;
  text->tail_at = out.size();
  out += kTopic;
  append_json_string(out, topic);
  out += kSequence;
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, message.sequence).ptr;
  out.append(digits, end);
  out += '}';
  text->topic = message.topic;
  return text;
}

void render_message_header(std::string& out, const RoutedMessage& message,
                           std::optional<std::uint64_t> seq) {
  out.assign(message.base->head());
  out += std::to_string(message.received_at);
  out += message.replay ? ",\"replay\":true" : ",\"replay\":false";
  if (seq) {
    out += ",\"seq\":";
    out += std::to_string(*seq);
  }
  out += ",\"subscriptionId\":";
  out += message.subscription_id_json;
  out += message.base->tail();
}

std::size_t rendered_message_header_size(const RoutedMessage& message) {
  constexpr std::size_t kReplay = std::string_view(",\"replay\":false").size();
  constexpr std::size_t kSubscription = std::string_view(",\"subscriptionId\":").size();
  return message.base->head().size() + decimal_digits(message.received_at) + kReplay -
         (message.replay ? 1 : 0) + kSubscription + message.subscription_id_json.size() +
         message.base->tail().size();
}

Status deliver_message(Session& target, const std::string& subscription_id,
                       const topics::PublishedMessage& message, bool replay,
                       const MessageHeaderBase& base) {
  RoutedMessage routed{base, {}, protocol::unix_time_ms(), replay};
  // Short ids stay within the string's own storage: no allocation per delivery.
  routed.subscription_id_json.reserve(subscription_id.size() + 2);
  append_json_string(routed.subscription_id_json, subscription_id);
  const std::size_t header_bytes = rendered_message_header_size(routed);
  const bool sealed = session_key_ready(target);
  OutboundRecord record{Json(), message.payload, protocol::RecordType::Message,
                        sealed, false,           std::move(routed)};
  return offer_routed(target, std::move(record), header_bytes, subscription_id, "Message",
                      *message.topic);
}

Status deliver_message(Session& target, const std::string& subscription_id,
                       const topics::PublishedMessage& message, bool replay) {
  return deliver_message(target, subscription_id, message, replay, message_header_base(message));
}

Status send_gap(Session& target, const std::string& subscription_id, const std::string& topic,
                std::uint64_t earliest, std::uint64_t latest) {
  Json header{{"subscriptionId", subscription_id},
              {"topic", topic},
              {"earliestSequence", earliest},
              {"latestSequence", latest}};
  OutboundRecord record{std::move(header), nullptr, protocol::RecordType::Gap,
                        session_key_ready(target), false};
  const std::size_t header_bytes = render_header_text(record);
  return offer_routed(target, std::move(record), header_bytes, subscription_id, "Gap", topic);
}

Status send_error_record(Session& target, const Json& request_header, std::string_view code) {
  return send_error_record(target, protocol::header_request_id_view(request_header), code);
}

Status send_error_record(Session& target, std::string_view request_id, std::string_view code) {
  return queue_record(target, protocol::RecordType::Error,
                      Json{{"requestId", std::string(request_id)}, {"code", std::string(code)}});
}

bool holds_subscription(Session& session, const std::string& subscription_id,
                        const std::string& group) {
  std::lock_guard lock(session.subscriptions_mutex);
  auto it = session.subscriptions.find(subscription_id);
  if (it == session.subscriptions.end()) return false;
  const Subscription& sub = it->second;
  return group.size() == sub.share_group.size() + 1 + sub.filter.size() &&
         group.compare(0, sub.share_group.size(), sub.share_group) == 0 &&
         group[sub.share_group.size()] == '\0' &&
         group.compare(sub.share_group.size() + 1, std::string::npos, sub.filter) == 0;
}

namespace {

bool group_acknowledged(BrokerState& state, const std::string& group,
                        const topics::PublishedMessage& message) {
  std::lock_guard lock(state.group_mutex);
  auto it = state.group_positions.find(group);
  if (it == state.group_positions.end()) return false;
  return it->second.covers(message);
}

enum class Claim { kAlways, kUnlessAcknowledged };

// Removes the entry that a failed delivery recorded while it is still that delivery's: true.
// False when the target's end (or its Unsubscribe) took it over meanwhile and handed it on, or a
// MsgAck has settled it since: the group has the message, and offering it to another worker would
// deliver it twice, even to the very worker the hand-over gave it to.
bool drop_own_entry(BrokerState& state, const std::string& key, const Session& target,
                    const std::string& subscription_id) {
  topics::MessagePtr dropped;  // released after the lock
  const PendingLock lock(state);
  auto it = state.pending_deliveries.find(key);
  if (it == state.pending_deliveries.end() || it->second.connection_id != target.connection_id ||
      it->second.subscription_id != subscription_id)
    return false;
  dropped = state.erase_pending(it);
  return true;
}

Status claim_and_deliver(BrokerState& state, const std::string& group, const SessionPtr& target,
                         const std::string& subscription_id, const topics::MessagePtr& message,
                         bool replay, const MessageHeaderBase* base, Claim claim) {
  const bool tracked = message->sequence != 0;
  if (tracked) {
    // Kept by the thread, so that a warm publisher builds its keys without allocating; built
    // before the lock, which is what every worker's MsgAck takes.
    thread_local std::string key;
    assign_pending_key(key, group, *message->topic, message->sequence);
    topics::MessagePtr unclaimed;  // released after the lock
    PendingLock lock(state, PendingLock::Apply::kBatched);
    const BrokerState::NewPending entry{subscription_id, group, target->connection_id, message,
                                        replay};
    auto [it, recorded] = state.record_pending(key, entry);
    // The key may be an entry that a MsgAck has settled, not yet erased.
    if (!recorded && lock.apply_now()) std::tie(it, recorded) = state.record_pending(key, entry);
    if (!recorded) return {};
    // group_mutex inside pending_mutex: no path takes them the other way round.
    if (claim == Claim::kUnlessAcknowledged && group_acknowledged(state, group, *message)) {
      unclaimed = state.erase_pending(it);
      return {};
    }
  }
  auto drop_own = [&] {
    return drop_own_entry(state, pending_key(group, *message->topic, message->sequence), *target,
                          subscription_id);
  };
  // After the entry exists: an Unsubscribe either removed the subscription before this check, or
  // its release of the subscription's deliveries comes after the entry and takes it.
  if (tracked && !holds_subscription(*target, subscription_id, group)) {
    // Taken over by the release meanwhile: the group has it.
    if (!drop_own()) return {};
    return Error("subscription removed");
  }
  Status delivered = base ? deliver_message(*target, subscription_id, *message, replay, *base)
                          : deliver_message(*target, subscription_id, *message, replay);
  if (!delivered.ok() && tracked && !drop_own()) return {};
  return delivered;
}

}  // namespace

Status deliver_tracked(BrokerState& state, const std::string& group, const SessionPtr& target,
                       const std::string& subscription_id, const topics::MessagePtr& message,
                       bool replay, const MessageHeaderBase* base) {
  return claim_and_deliver(state, group, target, subscription_id, message, replay, base,
                           Claim::kAlways);
}

Status replay_tracked(BrokerState& state, const std::string& group, const SessionPtr& target,
                      const std::string& subscription_id, const topics::MessagePtr& message) {
  return claim_and_deliver(state, group, target, subscription_id, message, true, nullptr,
                           Claim::kUnlessAcknowledged);
}

}  // namespace zolt::broker
