// Routing one message to the subscriptions whose filter matches its topic.
#pragma once

#include <asio/awaitable.hpp>

#include <vector>

#include "broker/handlers.h"
#include "broker/state.h"

namespace zolt::broker {

using Matches = std::vector<SubscriptionIndex::Match>;

// Delivers at once to every match whose subscriber's policy is current: broadcast copies first,
// then one worker per share group in turn. Returns the matches held back because their
// subscriber's policy revision moved; they must go through deliver_after_refresh. Never waits.
Matches fan_out_now(BrokerState& state, const topics::MessagePtr& message, bool replay,
                    const Matches& matches);
// Refreshes each held-back subscriber's policy first and delivers only where its current rules
// still cover the subscription's filter.
asio::awaitable<void> deliver_after_refresh(StatePtr state, topics::MessagePtr message, bool replay,
                                            Matches held_back);
// Both, for a message that is not retained (UDP).
asio::awaitable<void> fan_out_message(StatePtr state, topics::MessagePtr message, bool replay);

// Gap records to every subscription of the trimmed topic whose acknowledged position lags.
void gap_pass(BrokerState& state, const topics::RetentionGap& gap);

}  // namespace zolt::broker
