// handle_record: the key-exchange gate, then routing by record type.
#include <span>

#include "broker/communication.h"
#include "broker/handlers.h"
#include "broker/writer.h"
#include "common/x25519.h"

namespace zolt::broker {
namespace {

using protocol::RecordType;

// Builds the HelloAck from the broker's configuration and limits, echoing the request's id. It is
// queued through queue_plain_record rather than queue_record, which the other replies here use:
// the client learns from it whether encryption is required and, without TLS, which key to agree
// against.
Status handle_hello(BrokerState& state, Session& session, const Json& header) {
  const auto& limits = state.record_limits;
  Json ack = {{"requestId", protocol::header_request_id(header)},
              {"connectionId", session.connection_id},
              {"version", 1},
              {"tlsRequired", state.config.tls.enabled},
              {"encryptionRequired", state.config.encryption.enabled},
              {"limits",
               {{"maxHeaderBytes", limits.max_header_bytes},
                {"maxPayloadBytes", limits.max_payload_bytes}}}};
  // Only encryption without TLS needs the static key in the ack. A key that fails to decode or is
  // not configured returns an error before anything is queued, so the client gets no HelloAck.
  if (state.config.encryption.enabled && !state.config.tls.enabled) {
    ZOLT_TRY(auto key, state.config.encryption.decode_static_key());
    if (!key) return Error("AES-only mode missing broker static private key");
    ack["aesOnlyKeyAgreement"] = {{"mode", "x25519-hkdf-sha256"},
                                  {"brokerStaticPublicKey", x25519_public_key_b64url(key->bytes)}};
  }
  return queue_plain_record(session, RecordType::HelloAck, std::move(ack));
}

}  // namespace

// An id the session does not hold is no error: nothing is removed, and the UnsubAck is sent all
// the same, so a repeated Unsubscribe succeeds.
Status handle_unsubscribe(const StatePtr& state, Session& session, const Json& header) {
  ZOLT_TRY(std::string id, protocol::require_str_field(header, "subscriptionId"));
  ReleasedDeliveries released;
  {
    std::lock_guard lock(session.subscriptions_mutex);
    auto it = session.subscriptions.find(id);
    if (it != session.subscriptions.end()) {
      state->index.remove(session, id, it->second.filter);
      // Released before the erase, because the group key is built from the entry's own group and
      // filter. It also runs under the lock that holds_subscription takes: a shared delivery that
      // passed that check has already recorded its pending entry, and one that checks later finds
      // the subscription gone and drops its own.
      if (!it->second.share_group.empty())
        released = release_worker(*state, session, id,
                                  group_key(it->second.share_group, it->second.filter));
      session.subscriptions.erase(it);
    }
  }
  // What it held and had not acknowledged goes to the group's other workers at once.
  hand_over_released(state, session.executor, released);
  expire_idle_share_groups(state, session.executor);
  return queue_record(session, RecordType::UnsubAck,
                      {{"requestId", protocol::header_request_id(header)}, {"subscriptionId", id}});
}

namespace {

// Accepts an integer stored as unsigned, or as signed when it is not negative: 7 is taken either
// way, while -1, 7.0, "7" and a missing member give nullopt.
std::optional<std::uint64_t> topic_sequence(const Json& header) {
  auto seq = header.find("topicSequence");
  if (seq == header.end() ||
      !(seq->is_number_unsigned() || (seq->is_number_integer() && seq->get<std::int64_t>() >= 0)))
    return std::nullopt;
  return seq->get<std::uint64_t>();
}

std::optional<std::uint64_t> topic_sequence(const protocol::FlatHeader& header) {
  const auto* seq = header.find("topicSequence");
  if (seq == nullptr || seq->kind != protocol::FlatHeader::Kind::kUnsigned) return std::nullopt;
  return seq->number;
}

}  // namespace

// Every field is checked before a slot is taken, so a refused header leaves the batch as it was.
// Slots past size_ are left from earlier batches, and assigning into them reuses their strings'
// storage.
template <typename Header>
Status MsgAckBatch::add_header(const Header& header) {
  ZOLT_TRY(std::string_view id, protocol::require_str_view(header, "subscriptionId"));
  ZOLT_TRY(std::string_view topic, protocol::require_str_view(header, "topic"));
  const std::optional<std::uint64_t> sequence = topic_sequence(header);
  if (!sequence) return Error("invalid topicSequence");
  if (size_ == acks_.size()) acks_.emplace_back();
  Ack& ack = acks_[size_++];
  ack.subscription_id.assign(id);
  ack.topic.assign(topic);
  ack.sequence = *sequence;
  // A reused slot may still carry the group number of an earlier batch; 0 means that no share
  // group is concerned.
  ack.group = 0;
  return {};
}

Status MsgAckBatch::add(const Json& header) {
  return add_header(header);
}
Status MsgAckBatch::add(const protocol::FlatHeader& header) {
  return add_header(header);
}

// Works in three steps: match each acknowledgement to a subscription and raise that subscription's
// position, raise the share groups' positions, then settle the pending deliveries by key. An
// acknowledgement for an unknown subscription or a topic outside its filter keeps group 0 and is
// passed over by the later steps.
void MsgAckBatch::settle(BrokerState& state, Session& session) {
  if (size_ == 0) return;
  const std::span<Ack> acks(acks_.data(), size_);
  groups_.clear();
  bool any_shared = false;
  {
    std::lock_guard lock(session.subscriptions_mutex);
    const std::string* last_id = nullptr;
    Subscription* sub = nullptr;
    // A read's acknowledgements mostly name one subscription and one topic: matched once.
    const std::string* last_topic = nullptr;
    bool matched = false;
    for (Ack& ack : acks) {
      // Compares with the previous acknowledgement only. For ids a, a, b, a with both shared,
      // groups_ receives three keys, the first and last equal; that costs a lookup but changes no
      // result.
      if (last_id == nullptr || *last_id != ack.subscription_id) {
        auto it = session.subscriptions.find(ack.subscription_id);
        sub = it == session.subscriptions.end() ? nullptr : &it->second;
        last_id = &ack.subscription_id;
        last_topic = nullptr;
        if (sub != nullptr && !sub->share_group.empty())
          groups_.push_back(group_key(sub->share_group, sub->filter));
      }
      if (sub == nullptr) continue;
      // A topic the subscription cannot receive has nothing to acknowledge; storing it would let
      // a client grow its group's positions with any text.
      if (last_topic == nullptr || *last_topic != ack.topic) {
        matched = topics::topic_matches(sub->filter, ack.topic);
        last_topic = &ack.topic;
      }
      if (!matched) continue;
      sub->positions.raise(ack.topic, ack.sequence);
      if (!sub->share_group.empty()) {
        // One-based index into groups_, as 0 is taken for "none": the first shared subscription
        // gives 1 and is read back as groups_[0].
        ack.group = groups_.size();
        any_shared = true;
      }
    }
  }
  // The group's locks are taken one after the other, with this session's subscriptions released:
  // the publisher's fan-out and Gap pass take that lock for each message. Only this session's own
  // task changes its subscriptions, so none of them can go meanwhile. A group's position is
  // raised before its pending delivery is settled.
  if (any_shared) {
    {
      // Let go before the pending deliveries are settled: claim_and_deliver takes group_mutex
      // while it holds the pending lock, so taking the two the other way round here could
      // deadlock.
      std::lock_guard group_lock(state.group_mutex);
      std::size_t last_group = 0;
      TopicPositions* positions = nullptr;
      for (const Ack& ack : acks) {
        if (ack.group == 0) continue;
        if (ack.group != last_group) {
          // Creates the group's positions on its first acknowledgement. The pointer is fetched
          // again whenever the group number changes, so no insertion comes between a lookup and
          // its use.
          positions = &state.group_positions[groups_[ack.group - 1]];
          last_group = ack.group;
        }
        positions->raise(ack.topic, ack.sequence);
      }
    }
    // Written into the strings of earlier batches: a warm session allocates no key.
    std::size_t keys = 0;
    for (const Ack& ack : acks) {
      // claim_and_deliver records no pending entry for sequence 0, so there is no key to settle.
      if (ack.group == 0 || ack.sequence == 0) continue;
      if (keys == keys_.size()) keys_.emplace_back();
      assign_pending_key(keys_[keys++], groups_[ack.group - 1], ack.topic, ack.sequence);
    }
    state.settle_pending(std::span<const std::string>(keys_.data(), keys));
  }
  // Only the count is reset; the slots and their strings stay for the next batch.
  size_ = 0;
}

Status handle_msg_ack(BrokerState& state, Session& session, const Json& header) {
  MsgAckBatch batch;
  ZOLT_TRY_STATUS(batch.add(header));
  batch.settle(state, session);
  return {};
}

// The gate each record passes before its handler. Once the session has a key, plain records are
// refused whatever the configuration says. Before that, with encryption enabled, Auth is let
// through only under TLS and data operations not at all, while Hello, KeyRequest, Ping and Close
// pass, as the key exchange itself must.
Status admit_record(const BrokerState& state, const Session& session, RecordType type,
                    bool encrypted) {
  const bool key_ready = session_key_ready(session);
  if (key_ready && !encrypted) return Error("unencrypted ZOLT record after key exchange");
  if (state.config.encryption.enabled) {
    if (!state.config.tls.enabled && type == RecordType::Auth && !key_ready)
      return Error("TLS-off ZOLT AES requires key agreement before AUTH");
    if ((type == RecordType::Subscribe || type == RecordType::Unsubscribe ||
         type == RecordType::Publish || type == RecordType::MsgAck) &&
        !key_ready)
      return Error("ZOLT key exchange is required before data operations");
  }
  return {};
}

// Applies the same gate as handle_record, then only collects: no position rises and no delivery is
// settled until settle runs on the batch.
Status handle_flat_msg_ack(BrokerState& state, Session& session, const protocol::FlatRecord& record,
                           MsgAckBatch& acks) {
  ZOLT_TRY_STATUS(admit_record(state, session, record.record_type, record.encrypted));
  return acks.add(record.header);
}

// The state and session pointers are taken by value, so the coroutine frame holds its own copies
// while a handler is suspended. With a null acks, a MsgAck is settled at once; otherwise it waits
// in the caller's batch.
asio::awaitable<Status> handle_record(StatePtr state, SessionPtr session, protocol::Record record,
                                      MsgAckBatch* acks) {
  const RecordType type = record.record_type;
  ZOLT_CO_TRY_STATUS(admit_record(*state, *session, type, record.encrypted));
  // Handlers read only what they need of the header; it is a JSON object or has no members.
  if (!record.header.is_object()) record.header = Json::object();
  switch (type) {
    case RecordType::Hello:
      co_return handle_hello(*state, *session, record.header);
    case RecordType::Auth:
      co_return co_await handle_auth(state, session, std::move(record.header));
    case RecordType::KeyRequest:
      co_return handle_key_request(*state, session, record.header);
    case RecordType::Ping:
      co_return queue_record(*session, RecordType::Pong,
                             {{"requestId", protocol::header_request_id(record.header)},
                              {"timestamp", protocol::unix_time_ms()}});
    // Queues no reply and reports success.
    case RecordType::Close:
      co_return Status{};
    case RecordType::Subscribe:
      co_return co_await handle_subscribe(state, session, std::move(record.header));
    case RecordType::Unsubscribe:
      co_return handle_unsubscribe(state, *session, record.header);
    case RecordType::Publish:
      co_return co_await handle_publish(state, session, std::move(record.header),
                                        std::move(record.payload), true);
    case RecordType::MsgAck:
      if (acks != nullptr) co_return acks->add(record.header);
      co_return handle_msg_ack(*state, *session, record.header);
    // Types the broker itself sends, such as HelloAck, Message or Gap, end here as errors.
    default:
      co_return Error::format("unexpected ZOLT record {}", protocol::record_type_name(type));
  }
}

}  // namespace zolt::broker
