#include "broker/fan_out.h"

#include <algorithm>

#include "broker/delivery.h"
#include "topics/topics.h"

namespace zolt::broker {
namespace {

// A refresh made earlier (by the session's own Publish or Subscribe, or by an earlier reload for
// held deliveries) leaves the revision unmoved, so the session's current rules must still cover
// the subscription. Read under the session's lock rather than copied out: every session of one
// principal shares its count of owners, and a fan-out to many of them met on that cache line.
bool still_covered(const Session& session, const std::string& filter) {
  std::shared_lock lock(session.principal_mutex);
  return subscription_covered(session.principal.get(), filter);
}

// Deliveries to this session wait for its reload: its revision moved, or deliveries held for the
// reload are still being released (later ones must not overtake them).
bool must_hold(const Session& session) {
  return session.holding.load(std::memory_order_acquire) || policy_revision_moved(session);
}

enum class Hold { kHeld, kDeliverNow, kRefused };

asio::awaitable<void> release_held(StatePtr state, SessionPtr session);

// However a release task ends, the session stops holding: an exception must not leave every later
// delivery queued behind a reload that no task runs.
struct HeldRelease {
  Session& session;
  bool finished = false;
  ~HeldRelease() {
    if (finished) return;
    std::lock_guard lock(session.held_mutex);
    session.held.clear();
    session.held_bytes = 0;
    session.releasing = false;
    session.holding.store(false, std::memory_order_release);
  }
};

// What a held delivery is charged against its session's outbound budget: the Message it will
// become with the largest header the session takes, so that holding never pins more than the
// queue could.
std::size_t held_cost(const Session& session, const HeldDelivery& delivery) {
  const auto& payload = delivery.message->payload;
  return record_cost(session.max_header_bytes, payload ? payload->size() : 0, true, true);
}

// Queues `delivery` behind the session's reload, starting the reload when none runs. kDeliverNow:
// the reload finished meanwhile and nothing is held. kRefused: the held deliveries already fill
// the session's outbound budget, and this one is treated as a full queue.
Hold hold(const StatePtr& state, const SessionPtr& session, HeldDelivery delivery) {
  bool start = false;
  bool refused = false;
  const std::size_t cost = held_cost(*session, delivery);
  {
    std::lock_guard lock(session->held_mutex);
    if (!session->releasing) {
      if (!policy_revision_moved(*session)) return Hold::kDeliverNow;
      if (!session->executor) return Hold::kRefused;
      session->releasing = true;
      session->holding.store(true, std::memory_order_release);
      start = true;
    }
    const std::size_t budget = session->outbound->budget();
    if (session->held.empty() ||
        (session->held_bytes <= budget && cost <= budget - session->held_bytes)) {
      session->held.push_back(std::move(delivery));
      session->held_bytes += cost;
    } else {
      refused = true;
    }
  }
  if (start)
    spawn_logged(session->executor, release_held(state, session), "ZOLT policy reload failed",
                 session->connection_id);
  return refused ? Hold::kRefused : Hold::kHeld;
}

// One shared delivery, tried on `candidates` in order: held by the first that must reload first
// (with the rest as its fall-back), or delivered to the first that takes it.
void offer_shared(const StatePtr& state, const std::string& group,
                  const std::vector<HeldCandidate>& candidates, std::size_t first,
                  const topics::MessagePtr& message, bool replay) {
  for (std::size_t i = first; i < candidates.size(); ++i) {
    SessionPtr session = candidates[i].session.lock();
    if (!session) continue;
    const HeldCandidate& c = candidates[i];
    if (must_hold(*session)) {
      HeldDelivery delivery{
          message,
          replay,
          c.subscription_id,
          c.filter,
          group,
          {candidates.begin() + static_cast<std::ptrdiff_t>(i) + 1, candidates.end()}};
      const Hold held = hold(state, session, std::move(delivery));
      if (held == Hold::kHeld) return;
      if (held == Hold::kRefused) continue;
    }
    if (!still_covered(*session, c.filter)) continue;
    if (deliver_tracked(*state, group, session, c.subscription_id, message, replay).ok()) return;
  }
}

// Delivers what was held for `session` once its principal is reloaded, in the order held; a
// principal that is gone or no longer covers a subscription gets nothing for it, and a shared
// delivery then goes on to the next worker of its group.
asio::awaitable<void> release_held(StatePtr state, SessionPtr session) {
  HeldRelease release{*session};
  for (;;) {
    auth::PrincipalPtr principal = co_await refresh_principal_policy(session, state->credentials);
    std::deque<HeldDelivery> batch;
    {
      std::lock_guard lock(session->held_mutex);
      if (session->held.empty()) {
        session->releasing = false;
        session->holding.store(false, std::memory_order_release);
        release.finished = true;
        co_return;
      }
      batch.swap(session->held);
      session->held_bytes = 0;
    }
    for (HeldDelivery& d : batch) {
      const bool covered = subscription_covered(principal.get(), d.filter);
      if (d.group.empty()) {
        if (covered) (void)deliver_message(*session, d.subscription_id, *d.message, d.replay);
        continue;
      }
      if (covered &&
          deliver_tracked(*state, d.group, session, d.subscription_id, d.message, d.replay).ok())
        continue;
      offer_shared(state, d.group, d.fallback, 0, d.message, d.replay);
    }
  }
}

// A shared match of one message, and a group's run of candidates among them.
struct SharedMatch {
  const SubscriptionIndex::Match* match;
  bool held;
};
struct GroupRun {
  const std::string* key;
  std::size_t first;
  std::size_t count;
};

// The lists one fan-out sorts its shared matches into, kept by the thread: a publisher's every
// message would otherwise allocate them anew.
struct FanOutLists {
  std::vector<SharedMatch> shared;
  std::vector<const SubscriptionIndex::Match*> candidates;
  std::vector<GroupRun> groups;
  std::vector<GroupRun> holding_groups;
};

// The thread's lists for one fan-out, emptied when it ends. A fan-out that ran inside another on
// the same thread (nothing does so today) would get lists of its own.
class FanOutScratch {
 public:
  FanOutScratch() : lists_(kept.in_use ? &own_ : &kept.lists), owner_(!kept.in_use) {
    kept.in_use = true;
  }
  ~FanOutScratch() {
    if (!owner_) return;
    lists_->shared.clear();
    lists_->candidates.clear();
    lists_->groups.clear();
    lists_->holding_groups.clear();
    kept.in_use = false;
  }
  FanOutScratch(const FanOutScratch&) = delete;
  FanOutScratch& operator=(const FanOutScratch&) = delete;
  FanOutLists* operator->() { return lists_; }

 private:
  struct Kept {
    FanOutLists lists;
    bool in_use = false;
  };
  static thread_local Kept kept;
  FanOutLists own_;
  FanOutLists* lists_;
  bool owner_;
};
thread_local FanOutScratch::Kept FanOutScratch::kept;

}  // namespace

void fan_out_now(const StatePtr& state, const topics::MessagePtr& message, bool replay,
                 const Matches& matches) {
  if (matches.empty()) return;
  // Built once; each delivery only adds its subscription's own members.
  const MessageHeaderBase base = message_header_base(*message);
  FanOutScratch scratch;
  // Shared matches, sorted below by group and, within a group, by registration order.
  auto& shared = scratch->shared;
  for (const auto& match : matches) {
    const bool held = must_hold(*match.session);
    if (match.share_group.empty()) {
      if (held) {
        const Hold h = hold(state, match.session,
                            HeldDelivery{message, replay, match.subscription_id, match.filter});
        if (h != Hold::kDeliverNow) continue;
      }
      if (!still_covered(*match.session, match.filter)) continue;
      (void)deliver_message(*match.session, match.subscription_id, *message, replay, base);
      continue;
    }
    if (!held && !still_covered(*match.session, match.filter)) continue;
    shared.push_back({&match, held});
  }
  // A client chooses its filters, and each filter is a group of its own: a sort keeps a message
  // that meets many groups at n log n.
  std::sort(shared.begin(), shared.end(), [](const SharedMatch& a, const SharedMatch& b) {
    if (const int c = a.match->group_key.compare(b.match->group_key); c != 0) return c < 0;
    return a.match->order < b.match->order;
  });
  // Groups in the order of their keys: those with a candidate that needs no reload, and those
  // whose every candidate is reloading. Each is a run of `candidates`, in registration order.
  auto& candidates_of_all = scratch->candidates;
  auto& groups = scratch->groups;
  auto& holding_groups = scratch->holding_groups;
  for (auto it = shared.begin(); it != shared.end();) {
    const std::string& key = it->match->group_key;
    auto end = std::find_if(it, shared.end(),
                            [&key](const SharedMatch& s) { return s.match->group_key != key; });
    const bool live = std::any_of(it, end, [](const SharedMatch& s) { return !s.held; });
    const std::size_t first = candidates_of_all.size();
    for (; it != end; ++it)
      if (it->held != live) candidates_of_all.push_back(it->match);
    (live ? groups : holding_groups)
        .push_back(GroupRun{&key, first, candidates_of_all.size() - first});
  }
  auto next_cursor = [&state](const std::string& key) {
    std::uint64_t cursor = 0;
    bool created = false;
    {
      std::lock_guard lock(state->cursors_mutex);
      auto [it, inserted] = state->share_cursors.try_emplace(key, 0);
      cursor = it->second++;
      created = inserted;
    }
    // A new cursor of a group whose last worker left meanwhile must expire with the group.
    if (created) {
      const PendingLock lock(*state);
      state->track_share_group(key);
    }
    return cursor;
  };
  for (const GroupRun& group : groups) {
    const std::string& key = *group.key;
    const auto* candidates = candidates_of_all.data() + group.first;
    const std::size_t n = group.count;
    const std::size_t start = static_cast<std::size_t>(next_cursor(key) % n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* c = candidates[(start + i) % n];
      if (deliver_tracked(*state, key, c->session, c->subscription_id, message, replay, &base).ok())
        break;
    }
  }
  // A group whose every candidate is reloading waits for the first of them in turn.
  for (const GroupRun& group : holding_groups) {
    const std::string& key = *group.key;
    const auto* candidates = candidates_of_all.data() + group.first;
    const std::size_t n = group.count;
    const std::size_t start = static_cast<std::size_t>(next_cursor(key) % n);
    std::vector<HeldCandidate> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* c = candidates[(start + i) % n];
      order.push_back({c->session, c->subscription_id, c->filter});
    }
    offer_shared(state, key, order, 0, message, replay);
  }
}

void fan_out_message(const StatePtr& state, const topics::MessagePtr& message, bool replay) {
  fan_out_now(state, message, replay, *state->index.match(*message->topic));
}

void gap_pass(BrokerState& state, const topics::RetentionGap& gap, std::uint64_t trimmed_stamp) {
  if (gap.earliest == 0) return;
  const std::string& topic = *gap.topic;
  const auto matches = state.index.match(topic);
  for (const auto& match : *matches) {
    Session& session = *match.session;
    std::lock_guard lock(session.subscriptions_mutex);
    auto it = session.subscriptions.find(match.subscription_id);
    if (it == session.subscriptions.end()) continue;
    // Lagging: the newest message trimmed, sequence earliest - 1, is not acknowledged.
    if (!it->second.positions.covers(topic, gap.earliest - 1, trimmed_stamp))
      (void)send_gap(session, match.subscription_id, topic, gap.earliest, gap.latest);
  }
}

}  // namespace zolt::broker
