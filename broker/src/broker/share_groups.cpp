// A share group's record beside its pending deliveries: its live workers, the index of its
// pending keys, and its expiry once no worker has held it for the resume window.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "broker/handlers.h"

namespace zolt::broker {
namespace {

using PendingMap = std::unordered_map<std::string, PendingDelivery>;

// Requires: pending_mutex held.
void queue_expiry(BrokerState& state, const std::string& key, ShareGroup& group) {
  group.expires_at =
      saturating_deadline(Clock::now(), state.config.limits.subscriber_resume_ttl_seconds);
  // A resume window the clock cannot reach never ends: such a group is kept.
  if (group.expiry_queued || group.expires_at == Clock::time_point::max()) return;
  state.group_expiries.emplace(group.expires_at, key);
  group.expiry_queued = true;
}

}  // namespace

std::pair<PendingMap::iterator, bool> BrokerState::record_pending(std::string_view key,
                                                                  const NewPending& entry) {
  auto fill = [&entry](PendingDelivery& pending) {
    pending.subscription_id.assign(entry.subscription_id);
    pending.group_key.assign(entry.group_key);
    pending.connection_id.assign(entry.connection_id);
    pending.message = entry.message;
    pending.replay = entry.replay;
  };
  PendingMap::iterator it;
  if (spare_pending.empty()) {
    auto [at, recorded] = pending_deliveries.try_emplace(std::string(key));
    if (!recorded) return {at, false};
    fill(at->second);
    it = at;
  } else {
    PendingMap::node_type node = std::move(spare_pending.back());
    spare_pending.pop_back();
    node.key().assign(key);
    fill(node.mapped());
    auto inserted = pending_deliveries.insert(std::move(node));
    if (!inserted.inserted) {
      inserted.node.mapped().message.reset();
      spare_pending.push_back(std::move(inserted.node));
      return {inserted.position, false};
    }
    it = inserted.position;
  }
  // Without a record the group's last worker left while this delivery was on its way.
  auto& index = track_share_group(it->second.group_key).pending;
  if (spare_group_pending.empty()) {
    index.emplace(it->first, &it->second);
  } else {
    auto group_node = std::move(spare_group_pending.back());
    spare_group_pending.pop_back();
    group_node.key() = it->first;
    group_node.mapped() = &it->second;
    index.insert(std::move(group_node));
  }
  return {it, true};
}

void BrokerState::settle_pending(std::span<const std::string> keys) {
  if (keys.empty()) return;
  bool apply = false;
  {
    std::lock_guard lock(settled_mutex);
    for (const std::string& key : keys) {
      if (settled_count == settled_keys.size()) settled_keys.emplace_back();
      settled_keys[settled_count++].assign(key);
    }
    settled_waiting.store(settled_count, std::memory_order_relaxed);
    apply = settled_count >= kSettledByWorker;
  }
  if (apply) {
    const PendingLock lock(*this);  // taking it applies every waiting key
  }
}

void BrokerState::apply_settled(std::vector<topics::MessagePtr>& released) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(settled_mutex);
    waiting = std::exchange(settled_count, 0);
    settled_waiting.store(0, std::memory_order_relaxed);
    // The lists trade places, and each keeps its strings' room for later keys.
    if (waiting > 0) settled_keys.swap(applying_keys);
  }
  for (std::size_t i = 0; i < waiting; ++i)
    if (auto message = erase_pending(applying_keys[i])) released.push_back(std::move(message));
}

namespace {

// The messages of entries erased under a PendingLock of this thread; the lock is not recursive,
// so one list per thread serves every such lock.
thread_local std::vector<topics::MessagePtr> released_after_lock;

}  // namespace

PendingLock::PendingLock(BrokerState& state, Apply apply) : state_(state) {
  state_.pending_mutex.lock();
  if (apply == Apply::kAll ||
      state_.settled_waiting.load(std::memory_order_relaxed) >= kAppliedTogether)
    apply_now();
}

PendingLock::~PendingLock() {
  state_.pending_mutex.unlock();
  released_after_lock.clear();
}

bool PendingLock::apply_now() {
  if (state_.settled_waiting.load(std::memory_order_relaxed) == 0) return false;
  state_.apply_settled(released_after_lock);
  return true;
}

ShareGroup& BrokerState::track_share_group(const std::string& group) {
  auto [it, created] = share_groups.try_emplace(group);
  if (created) queue_expiry(*this, it->first, it->second);
  return it->second;
}

topics::MessagePtr BrokerState::erase_pending(PendingMap::iterator it) {
  if (auto group = share_groups.find(it->second.group_key); group != share_groups.end()) {
    auto node = group->second.pending.extract(it->first);
    if (node && spare_group_pending.size() < kSparePendingNodes)
      spare_group_pending.push_back(std::move(node));
  }
  PendingMap::node_type node = pending_deliveries.extract(it);
  topics::MessagePtr message = std::move(node.mapped().message);
  if (spare_pending.size() < kSparePendingNodes) spare_pending.push_back(std::move(node));
  return message;
}

topics::MessagePtr BrokerState::erase_pending(const std::string& key) {
  if (auto it = pending_deliveries.find(key); it != pending_deliveries.end())
    return erase_pending(it);
  return nullptr;
}

ShareGroup* BrokerState::find_share_group(const std::string& group) {
  auto it = share_groups.find(group);
  return it == share_groups.end() ? nullptr : &it->second;
}

void BrokerState::add_worker(const std::string& group) {
  ++share_groups[group].workers;
}

void BrokerState::drop_worker(const std::string& group) {
  auto it = share_groups.find(group);
  if (it == share_groups.end() || it->second.workers == 0) return;
  if (--it->second.workers == 0) queue_expiry(*this, it->first, it->second);
}

void BrokerState::expire_share_groups(Clock::time_point now, std::vector<PendingDelivery>& freed) {
  while (!group_expiries.empty() && group_expiries.top().first <= now) {
    const std::string key = group_expiries.top().second;
    group_expiries.pop();
    auto it = share_groups.find(key);
    if (it == share_groups.end()) continue;
    ShareGroup& group = it->second;
    group.expiry_queued = false;
    if (group.workers > 0) continue;
    if (now < group.expires_at) {
      // It had a worker again since this entry was queued, and lost it later.
      group_expiries.emplace(group.expires_at, key);
      group.expiry_queued = true;
      continue;
    }
    for (const auto& [pending_key, entry] : group.pending) {
      auto node = pending_deliveries.extract(std::string(pending_key));
      if (node) freed.push_back(std::move(node.mapped()));
    }
    {
      std::lock_guard lock(group_mutex);
      group_positions.erase(key);
    }
    {
      std::lock_guard lock(cursors_mutex);
      share_cursors.erase(key);
    }
    share_groups.erase(it);
  }
}

namespace {

constexpr auto kPassInterval = std::chrono::seconds(1);
constexpr auto kLongestSleep = std::chrono::hours(1);

// Returns whether any pending delivery went (its payload may be freed with it).
bool expire_now(BrokerState& state) {
  std::vector<PendingDelivery> freed;
  {
    const PendingLock lock(state);
    state.expire_share_groups(Clock::now(), freed);
  }
  return !freed.empty();  // destroyed here, outside the lock
}

// However the timer task ends, a later expiry can arm a new one.
struct ExpiryArm {
  std::weak_ptr<BrokerState> state;
  bool finished = false;
  ~ExpiryArm() {
    if (finished) return;
    if (auto s = state.lock()) {
      const PendingLock lock(*s);
      s->group_expiry_armed = false;
    }
  }
};

// Purges once the earliest queued expiry is due, at most once a second, until none is queued. It
// does not keep the state alive.
asio::awaitable<void> expire_on_timer(std::weak_ptr<BrokerState> weak) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  ExpiryArm arm{weak};
  auto last_pass = Clock::now();
  for (;;) {
    Clock::time_point due;
    {
      StatePtr state = weak.lock();
      if (!state) co_return;
      const PendingLock lock(*state);
      if (state->group_expiries.empty()) {
        state->group_expiry_armed = false;
        arm.finished = true;
        co_return;
      }
      due = state->group_expiries.top().first;
    }
    due = std::min(std::max(due, last_pass + kPassInterval), Clock::now() + kLongestSleep);
    timer.expires_at(due);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    StatePtr state = weak.lock();
    if (!state) co_return;
    last_pass = Clock::now();
    if (expire_now(*state)) release_freed_memory_soon(state->blocking, executor);
  }
}

}  // namespace

void expire_idle_share_groups(const StatePtr& state, const asio::any_io_executor& executor) {
  std::vector<PendingDelivery> freed;
  bool arm = false;
  {
    const PendingLock lock(*state);
    state->expire_share_groups(Clock::now(), freed);
    if (executor && !state->group_expiries.empty() && !state->group_expiry_armed) {
      state->group_expiry_armed = true;
      arm = true;
    }
  }
  if (!freed.empty()) release_freed_memory_soon(state->blocking, executor);
  if (arm) spawn_logged(executor, expire_on_timer(state), "ZOLT share group expiry failed", "");
}

}  // namespace zolt::broker
