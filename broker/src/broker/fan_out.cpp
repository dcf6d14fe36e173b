#include "broker/fan_out.h"

#include <map>

#include "broker/delivery.h"
#include "topics/topics.h"

namespace zolt::broker {
namespace {

// A refresh made earlier (by the session's own Publish or Subscribe, or by an earlier fan-out)
// leaves the revision unmoved, so the session's current rules must still cover the subscription.
bool still_covered(const Session& session, const std::string& filter) {
  auth::PrincipalPtr principal = principal_snapshot(session);
  if (!principal) return false;
  for (const auto& entry : principal->subscribe_filters)
    if (topics::filter_covers(entry, filter)) return true;
  return false;
}

}  // namespace

Matches fan_out_now(BrokerState& state, const topics::MessagePtr& message, bool replay,
                    const Matches& matches) {
  Matches held_back;
  if (matches.empty()) return held_back;
  // Built once; each delivery only adds its subscription's own members.
  const MessageHeaderBase base = message_header_base(*message);
  // Group key -> candidates in registration order (std::map: a stable order of groups).
  std::map<std::string, std::vector<const SubscriptionIndex::Match*>> groups;
  std::map<std::string, std::vector<const SubscriptionIndex::Match*>> stale_groups;
  for (const auto& match : matches) {
    const bool stale = policy_revision_moved(*match.session);
    if (!stale && !still_covered(*match.session, match.filter)) continue;
    if (match.share_group.empty()) {
      if (stale) {
        held_back.push_back(match);
        continue;
      }
      (void)deliver_message(*match.session, match.subscription_id, *message, replay, base);
      continue;
    }
    auto key = group_key(match.share_group, match.filter);
    (stale ? stale_groups : groups)[std::move(key)].push_back(&match);
  }
  // A group whose every candidate is stale waits for the refresh.
  for (auto& [key, candidates] : stale_groups) {
    if (groups.count(key) == 0)
      for (const auto* c : candidates) held_back.push_back(*c);
  }
  for (auto& [key, candidates] : groups) {
    std::uint64_t cursor = 0;
    {
      std::lock_guard lock(state.cursors_mutex);
      cursor = state.share_cursors[key]++;
    }
    const std::size_t n = candidates.size();
    const std::size_t start = static_cast<std::size_t>(cursor % n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* c = candidates[(start + i) % n];
      if (deliver_tracked(state, key, c->session, c->subscription_id, message, replay, &base).ok())
        break;
    }
  }
  return held_back;
}

asio::awaitable<void> deliver_after_refresh(StatePtr state, topics::MessagePtr message, bool replay,
                                            Matches held_back) {
  if (held_back.empty()) co_return;
  std::map<const Session*, auth::PrincipalPtr> refreshed;
  std::map<std::string, bool> group_done;
  for (const auto& match : held_back) {
    auto it = refreshed.find(match.session.get());
    if (it == refreshed.end()) {
      auto principal = co_await refresh_principal_policy(match.session, state->credentials);
      it = refreshed.emplace(match.session.get(), std::move(principal)).first;
    }
    const auth::PrincipalPtr& principal = it->second;
    if (!principal) continue;  // disabled, deleted or not reloadable: nothing more for it
    bool covered = false;
    for (const auto& entry : principal->subscribe_filters)
      covered = covered || topics::filter_covers(entry, match.filter);
    if (!covered) continue;
    if (match.share_group.empty()) {
      (void)deliver_message(*match.session, match.subscription_id, *message, replay);
      continue;
    }
    const std::string key = group_key(match.share_group, match.filter);
    if (group_done[key]) continue;
    if (deliver_tracked(*state, key, match.session, match.subscription_id, message, replay).ok())
      group_done[key] = true;
  }
}

asio::awaitable<void> fan_out_message(StatePtr state, topics::MessagePtr message, bool replay) {
  Matches held_back = fan_out_now(*state, message, replay, *state->index.match(*message->topic));
  co_await deliver_after_refresh(state, std::move(message), replay, std::move(held_back));
}

void gap_pass(BrokerState& state, const topics::RetentionGap& gap) {
  if (gap.earliest == 0) return;
  const std::string& topic = *gap.topic;
  const auto matches = state.index.match(topic);
  for (const auto& match : *matches) {
    Session& session = *match.session;
    std::lock_guard lock(session.subscriptions_mutex);
    auto it = session.subscriptions.find(match.subscription_id);
    if (it == session.subscriptions.end()) continue;
    const auto pos = it->second.positions.find(topic);
    const std::uint64_t acknowledged = pos == it->second.positions.end() ? 0 : pos->second;
    if (acknowledged < gap.earliest - 1)
      (void)send_gap(session, match.subscription_id, topic, gap.earliest, gap.latest);
  }
}

}  // namespace zolt::broker
