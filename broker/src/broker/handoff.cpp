// Unsettled shared deliveries whose worker left: handed to the group's other workers as their
// queues make room, or kept pending until a worker of the group subscribes.
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "broker/communication.h"
#include "broker/delivery.h"
#include "broker/handlers.h"
#include "broker/stream.h"
#include "broker/writer.h"
#include "common/event.h"

namespace zolt::broker {
namespace {

struct Worker {
  SessionPtr session;
  std::string subscription_id;
};

// The first subscription of each registered session in the group (share group and filter both
// equal), in registry order.
std::vector<Worker> group_workers(BrokerState& state, const std::string& group) {
  const auto nul = group.find('\0');
  const std::string share_group = nul == std::string::npos ? "" : group.substr(0, nul);
  const std::string filter = nul == std::string::npos ? "" : group.substr(nul + 1);
  std::vector<SessionPtr> sessions;
  {
    std::shared_lock lock(state.sessions_mutex);
    sessions.reserve(state.sessions.size());
    for (const auto& [id, s] : state.sessions) sessions.push_back(s);
  }
  std::vector<Worker> workers;
  for (auto& session : sessions) {
    if (session->outbound->closed()) continue;
    std::lock_guard lock(session->subscriptions_mutex);
    for (const auto& [id, sub] : session->subscriptions) {
      if (sub.share_group == share_group && sub.filter == filter) {
        workers.push_back({session, id});
        break;
      }
    }
  }
  return workers;
}

// Pending keys of the group that no worker holds, oldest topic sequence first.
// Requires: state.pending_mutex held.
std::vector<std::string> unassigned_keys(BrokerState& state, const std::string& group) {
  std::vector<std::pair<std::pair<std::string_view, std::uint64_t>, std::string_view>> found;
  if (const ShareGroup* g = state.find_share_group(group)) {
    for (const auto& [key, pending] : g->pending)
      if (pending->connection_id.empty())
        found.push_back({{*pending->message->topic, pending->message->sequence}, key});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> keys;
  keys.reserve(found.size());
  for (auto& f : found) keys.emplace_back(f.second);
  return keys;
}

enum class Offer { kTaken, kGone, kFull, kTooLarge };

void unname(BrokerState& state, const std::string& key, const Worker& worker) {
  const PendingLock lock(state);
  auto it = state.pending_deliveries.find(key);
  if (it != state.pending_deliveries.end() &&
      it->second.connection_id == worker.session->connection_id &&
      it->second.subscription_id == worker.subscription_id)
    it->second.connection_id.clear();
}

// Names `worker` in the pending entry first, so its MsgAck can never come before the entry, then
// queues the Message; a refused record leaves the entry waiting again.
Offer offer_to(BrokerState& state, const std::string& group, const std::string& key,
               const Worker& worker) {
  topics::MessagePtr message;
  bool replay = false;
  {
    const PendingLock lock(state);
    auto it = state.pending_deliveries.find(key);
    if (it == state.pending_deliveries.end() || !it->second.connection_id.empty())
      return Offer::kGone;
    it->second.connection_id = worker.session->connection_id;
    it->second.subscription_id = worker.subscription_id;
    message = it->second.message;
    replay = it->second.replay;
  }
  // The worker may have unsubscribed since the group's workers were listed (its release then ran
  // before the entry named it), or its rules may have changed: the next round reloads them.
  if (!holds_subscription(*worker.session, worker.subscription_id, group) ||
      policy_revision_moved(*worker.session)) {
    unname(state, key, worker);
    return Offer::kFull;
  }
  Status delivered = deliver_message(*worker.session, worker.subscription_id, *message, replay);
  if (delivered.ok()) return Offer::kTaken;
  unname(state, key, worker);
  return delivered.error().message() == kHeaderTooLarge ? Offer::kTooLarge : Offer::kFull;
}

// Ends the group's task unless a trigger asked it to look again meanwhile.
bool finish(BrokerState& state, const std::string& group) {
  const PendingLock lock(state);
  auto it = state.handoffs.find(group);
  if (it != state.handoffs.end() && it->second) {
    it->second = false;
    return false;
  }
  state.handoffs.erase(group);
  return true;
}

// However the group's hand-over task ends, its mark goes, so that a later trigger can start a new
// one.
struct HandOffMark {
  BrokerState& state;
  std::string group;
  bool finished = false;
  ~HandOffMark() {
    if (finished) return;
    const PendingLock lock(state);
    state.handoffs.erase(group);
  }
};

// Offers what waits to the group's workers as their queues make room, for as long as the group
// has a worker: nothing is dropped while one is connected. A group whose workers stay full is
// looked at less often once a whole idle interval passed without progress.
asio::awaitable<void> hand_over(StatePtr state, std::string group) {
  constexpr auto kPoll = std::chrono::milliseconds(5);
  constexpr auto kStalledPoll = std::chrono::milliseconds(200);
  const auto patience = seconds_duration(state->config.limits.idle_timeout_seconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
  std::size_t turn = 0;
  HandOffMark mark{*state, group};
  const std::string filter = group.substr(group.find('\0') + 1);
  for (;;) {
    std::vector<std::string> keys;
    {
      const PendingLock lock(*state);
      keys = unassigned_keys(*state, group);
    }
    std::vector<Worker> workers;
    if (!keys.empty()) {
      // Fan-out's policy check: a worker whose rules changed is reloaded first (here, in this
      // task), and one whose rules no longer cover the group's filter is handed nothing.
      std::vector<Worker> listed = group_workers(*state, group);
      for (Worker& worker : listed) {
        auth::PrincipalPtr principal;
        if (policy_revision_moved(*worker.session))
          principal = co_await refresh_principal_policy(worker.session, state->credentials);
        else
          principal = principal_snapshot(*worker.session);
        if (subscription_covered(principal.get(), filter)) workers.push_back(std::move(worker));
      }
    }
    if (workers.empty()) {
      if (finish(*state, group)) {
        mark.finished = true;
        co_return;
      }
      continue;
    }
    bool progress = false;
    for (const std::string& key : keys) {
      bool placed = false;
      std::size_t too_large = 0;
      for (std::size_t i = 0; i < workers.size() && !placed; ++i) {
        const Offer offer = offer_to(*state, group, key, workers[(turn + i) % workers.size()]);
        placed = offer == Offer::kTaken || offer == Offer::kGone;
        too_large += offer == Offer::kTooLarge;
      }
      if (too_large == workers.size()) {
        // No worker's connection can carry it (the WARN said so); waiting would not change that.
        const PendingLock lock(*state);
        auto it = state->pending_deliveries.find(key);
        if (it != state->pending_deliveries.end() && it->second.connection_id.empty())
          state->erase_pending(it);
        continue;
      }
      if (!placed) break;  // every queue is full: keep the order, wait for room
      ++turn;
      progress = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress) {
      last_progress = now;
      stalled = false;
      continue;
    }
    if (!stalled && now - last_progress >= patience) {
      ZOLT_DEBUG(kTarget, "shared deliveries wait for a worker of the group with room",
                 {"share_group", group.substr(0, group.find('\0'))}, {"pending", keys.size()});
      stalled = true;
    }
    timer.expires_after(stalled ? kStalledPoll : kPoll);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void hand_over_unassigned(const StatePtr& state, asio::any_io_executor executor,
                          const std::string& group) {
  {
    const PendingLock lock(*state);
    auto it = state->handoffs.find(group);
    if (it != state->handoffs.end()) {
      it->second = true;
      return;
    }
    const ShareGroup* g = state->find_share_group(group);
    if (!g || std::none_of(g->pending.begin(), g->pending.end(),
                           [](const auto& p) { return p.second->connection_id.empty(); }))
      return;
    state->handoffs.emplace(group, false);
  }
  spawn_logged(std::move(executor), hand_over(state, group), "ZOLT shared hand-off failed", "");
}

namespace {

// Clears the worker of the group's entries that `held` selects. Requires: pending_mutex held.
template <typename Held>
void unassign(BrokerState& state, const std::string& group, Held held,
              ReleasedDeliveries& released) {
  const ShareGroup* g = state.find_share_group(group);
  if (!g) return;
  for (const auto& [key, pending] : g->pending) {
    if (pending->connection_id.empty() || !held(*pending)) continue;
    pending->connection_id.clear();
    released[group].push_back({pending->subscription_id, pending->message});
  }
}

}  // namespace

ReleasedDeliveries release_worker(BrokerState& state, const Session& session,
                                  const std::string& subscription_id, const std::string& group) {
  ReleasedDeliveries released;
  const PendingLock lock(state);
  unassign(
      state, group,
      [&](const PendingDelivery& pending) {
        return pending.connection_id == session.connection_id &&
               pending.subscription_id == subscription_id;
      },
      released);
  state.drop_worker(group);
  return released;
}

void hand_over_released(const StatePtr& state, const asio::any_io_executor& executor,
                        const ReleasedDeliveries& released) {
  for (const auto& [group, deliveries] : released) {
    bool counted = false;
    {
      const PendingLock lock(*state);
      const ShareGroup* g = state->find_share_group(group);
      counted = g && g->workers > 0;
    }
    // The count answers the common case of a group left by its last worker without a visit of
    // every session's subscriptions.
    if (!counted || group_workers(*state, group).empty()) {
      for (const auto& d : deliveries)
        ZOLT_DEBUG(kTarget,
                   "shared delivery remains available for resume because no worker is connected",
                   {"subscription_id", d.subscription_id}, {"topic", *d.message->topic},
                   {"sequence", d.message->sequence});
      continue;
    }
    hand_over_unassigned(state, executor, group);
  }
}

void release_lost_worker_deliveries(const StatePtr& state, const Session& lost,
                                    const std::vector<std::string>& groups) {
  ReleasedDeliveries released;
  {
    const PendingLock lock(*state);
    for (const std::string& group : groups)
      unassign(
          *state, group,
          [&lost](const PendingDelivery& p) { return p.connection_id == lost.connection_id; },
          released);
  }
  hand_over_released(state, lost.executor, released);
}

}  // namespace zolt::broker
