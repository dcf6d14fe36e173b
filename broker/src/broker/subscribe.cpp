// Subscribe: ACL, worker id, delivery grant, starting point, SubAck, then Gaps and the replay.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "broker/communication.h"
#include "broker/delivery.h"
#include "broker/handlers.h"
#include "broker/stream.h"
#include "broker/writer.h"
#include "common/event.h"
#include "topics/topics.h"

namespace zolt::broker {
namespace {

using namespace asio::experimental::awaitable_operators;

bool valid_worker_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::optional<std::string> text_member(const Json& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string filter_list(const std::vector<std::string>& filters) {
  std::string out = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + filters[i] + "\"";
  }
  return out + "]";
}

// Offers a record built by `make`, waiting for room while the queue is full: a replay longer than
// the queue must not end the session. Bounded by the idle time-out per record.
template <typename Make>
asio::awaitable<Status> offer_waiting(Session& session, std::chrono::steady_clock::duration limit,
                                      Make make) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Status offered = make();
    // Only a queue without room is worth waiting for; a record refused for its own sake (its
    // header over the limit) would be refused again.
    if (offered.ok() || session.outbound->closed() || offered.error().message() != kQueueError)
      co_return offered;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return offered;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline - now);
    co_await (session.outbound->wait_for_room() ||
              timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
}

// A worker of the group from the start of its Subscribe, so that the group cannot expire between
// the read of its positions and the registration; the registered subscription then keeps it.
class WorkerHold {
 public:
  WorkerHold(BrokerState& state, const std::string& group) : state_(state), group_(group) {
    const PendingLock lock(state_);
    state_.add_worker(group_);
  }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;
  ~WorkerHold() {
    if (registered_) return;
    const PendingLock lock(state_);
    state_.drop_worker(group_);
  }
  void registered() { registered_ = true; }

 private:
  BrokerState& state_;
  const std::string& group_;
  bool registered_ = false;
};

}  // namespace

asio::awaitable<Status> handle_subscribe(StatePtr state, SessionPtr session, Json header) {
  auth::PrincipalPtr principal = co_await refresh_principal_policy(session, state->credentials);
  if (!principal) co_return Error("not authenticated");
  ZOLT_CO_TRY(std::string filter, protocol::require_str_field(header, "filter"));

  bool allowed = false;
  if (topics::is_valid_topic_filter(filter)) {
    for (const auto& entry : principal->subscribe_filters) {
      if (topics::filter_covers(entry, filter)) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed) {
    ZOLT_WARN(kTarget, "ZOLT subscription rejected by ACL",
              {"connection_id", session->connection_id}, {"client_id", principal->client_id},
              {"username", principal->username}, {"requested_filter", filter},
              {"allowed_subscribe_filters", filter_list(principal->subscribe_filters)});
    co_return send_error_record(*session, header, "subscribe_not_authorized");
  }

  std::string subscription_id = text_member(header, "subscriptionId").value_or("");
  if (subscription_id.empty()) subscription_id = "generated";

  std::string worker_id = subscription_id;
  if (auto it = header.find("workerID"); it != header.end()) {
    if (it->is_string()) worker_id = it->get<std::string>();
  } else if (auto sid = header.find("subscriberId"); sid != header.end() && sid->is_string()) {
    worker_id = sid->get<std::string>();
  }
  if (!valid_worker_id(worker_id))
    co_return send_error_record(*session, header, "invalid_worker_id");

  const std::string requested_group = text_member(header, "shareGroup").value_or("");
  std::optional<auth::DeliveryGrant> grant;
  if (requested_group.empty()) {
    std::vector<const auth::DeliveryGrant*> exact;
    for (const auto& g : principal->delivery_grants)
      if (g.topic_filter == filter) exact.push_back(&g);
    if (exact.size() > 1)
      co_return send_error_record(*session, header, "subscription_delivery_mode_ambiguous");
    if (exact.size() == 1)
      grant = *exact.front();
    else
      grant = auth::find_delivery_grant(*principal, filter, "");
  } else {
    grant = auth::find_delivery_grant(*principal, filter, requested_group);
  }
  if (!grant) co_return send_error_record(*session, header, "subscription_delivery_not_authorized");

  const std::string from = text_member(header, "from").value_or("latest");
  const std::string& share_group = grant->share_group;
  const std::string group = group_key(share_group, filter);
  const std::string resume = resume_key(*principal, delivery_key(share_group, worker_id), filter);
  const auto& limits = state->config.limits;

  std::optional<WorkerHold> hold;
  if (!share_group.empty()) hold.emplace(*state, group);
  expire_idle_share_groups(state, session->executor);

  Subscription subscription{filter, worker_id, share_group, {}};
  if (from == "resume") {
    const auto now = Clock::now();
    std::optional<WorkerResumeEntry> found;
    if (!share_group.empty()) {
      std::lock_guard lock(state->group_mutex);
      if (auto it = state->group_positions.find(group); it != state->group_positions.end())
        found = WorkerResumeEntry{it->second,
                                  saturating_deadline(now, limits.subscriber_resume_ttl_seconds)};
    } else {
      std::lock_guard lock(state->resume_mutex);
      if (auto it = state->worker_resume.find(resume); it != state->worker_resume.end()) {
        found = std::move(it->second);
        state->worker_resume.erase(it);
      }
    }
    if (found && now < found->expires_at) subscription.positions = std::move(found->positions);
  }

  const TopicPositions resumed = from == "resume" ? subscription.positions : TopicPositions{};
  ReleasedDeliveries released;
  Status acked;
  // The snapshot and the registration are one step for fan-out, which runs under its topic's
  // lock: each message of a matching topic is in the snapshot or is published after the
  // subscription can be found, never both and never neither. The SubAck is queued in the same
  // step, so it comes before every live Message.
  const topics::SubscribeSnapshot snapshot = state->topics.subscribe_snapshot(
      filter, from == "latest" ? 0 : 1, [&](const topics::SubscribeSnapshot& taken) {
        if (from == "latest") {
          subscription.positions.mark = taken.mark;
          if (!share_group.empty()) {
            // Forward only: what a worker of the group acknowledged stays acknowledged.
            std::lock_guard lock(state->group_mutex);
            TopicPositions& positions = state->group_positions[group];
            positions.mark = std::max(positions.mark, taken.mark);
          }
        }
        {
          std::lock_guard lock(session->subscriptions_mutex);
          auto it = session->subscriptions.find(subscription_id);
          if (it != session->subscriptions.end()) {
            state->index.remove(*session, subscription_id, it->second.filter);
            // Released before the new subscription can take deliveries under the same id.
            if (!it->second.share_group.empty())
              released = release_worker(*state, *session, subscription_id,
                                        group_key(it->second.share_group, it->second.filter));
          }
          session->subscriptions[subscription_id] = std::move(subscription);
          state->index.add(session, subscription_id, filter, share_group);
          if (hold) hold->registered();
        }
        acked = queue_record(*session, protocol::RecordType::SubAck,
                             {{"requestId", protocol::header_request_id(header)},
                              {"subscriptionId", subscription_id},
                              {"filter", filter},
                              {"from", from},
                              {"workerID", worker_id},
                              {"deliveryMode", grant->delivery_mode},
                              {"shareGroup", share_group}});
      });
  // The replaced subscription's unsettled deliveries go on as an Unsubscribe's do.
  hand_over_released(state, session->executor, released);
  ZOLT_CO_TRY_STATUS(std::move(acked));

  const auto wait_limit = seconds_duration(limits.idle_timeout_seconds);
  for (const auto& gap : snapshot.replay.gaps) {
    Status sent = co_await offer_waiting(*session, wait_limit, [&] {
      return send_gap(*session, subscription_id, *gap.topic, gap.earliest, gap.latest);
    });
    if (!sent.ok() && sent.error().message() != kHeaderTooLarge) co_return sent;
  }
  for (const auto& message : snapshot.replay.messages) {
    if (from == "resume" && resumed.covers(*message)) continue;
    // A shared replay is tracked as fan-out's deliveries are: a message the group still holds
    // (with a worker, or waiting for one) is not sent twice, and one this worker takes is handed
    // over if it leaves before acknowledging it. A resume also skips what another worker has
    // acknowledged since the subscription began.
    Status sent = co_await offer_waiting(*session, wait_limit, [&] {
      if (share_group.empty()) return deliver_message(*session, subscription_id, *message, true);
      if (from == "resume") return replay_tracked(*state, group, session, subscription_id, message);
      return deliver_tracked(*state, group, session, subscription_id, message, true);
    });
    if (!sent.ok() && sent.error().message() != kHeaderTooLarge) co_return sent;
  }
  // Deliveries that lost their worker while the group had none reach this one.
  if (!share_group.empty()) hand_over_unassigned(state, session->executor, group);
  co_return Status{};
}

}  // namespace zolt::broker
