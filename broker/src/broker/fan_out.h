// Routing one message to the subscriptions whose filter matches its topic.
#pragma once

#include <vector>

#include "broker/handlers.h"
#include "broker/state.h"

namespace zolt::broker {

using Matches = SubscriptionIndex::Matches;

// Delivers to every match whose subscriber's current rules still cover its filter: broadcast
// copies first, then one worker per share group in turn. A subscriber whose policy revision moved
// is handed the delivery to hold until it has reloaded its principal on its own executor, so the
// caller (a publisher, the UDP listener) never waits for the store. Never waits.
void fan_out_now(const StatePtr& state, const topics::MessagePtr& message, bool replay,
                 const Matches& matches);
// The same for a message that is not retained (UDP).
void fan_out_message(const StatePtr& state, const topics::MessagePtr& message, bool replay);

// Gap records to every subscription of the trimmed topic whose acknowledged position lags: that
// has not acknowledged the newest message trimmed, stamped `trimmed_stamp`.
void gap_pass(BrokerState& state, const topics::RetentionGap& gap, std::uint64_t trimmed_stamp);

}  // namespace zolt::broker
