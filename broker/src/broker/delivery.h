// Records the broker sends on its own initiative: Message, Gap and Error; and shared delivery.
#pragma once

#include <string>

#include "broker/state.h"
#include "broker/writer.h"

namespace zolt::broker {

// The Message header text shared by every subscription of one message; per subscription only
// "subscriptionId", "replay", "receivedAt" (and "seq" when sealed) are written into it.
using MessageHeaderBase = std::shared_ptr<const MessageHeaderText>;
MessageHeaderBase message_header_base(const topics::PublishedMessage& message);

// Message and Gap fail with kHeaderTooLarge (writer.h), after a WARN event, when their header as
// written for this target would pass its limit; such a record is skipped, never queued.

Status deliver_message(Session& target, const std::string& subscription_id,
                       const topics::PublishedMessage& message, bool replay);
Status deliver_message(Session& target, const std::string& subscription_id,
                       const topics::PublishedMessage& message, bool replay,
                       const MessageHeaderBase& base);
Status send_gap(Session& target, const std::string& subscription_id, const std::string& topic,
                std::uint64_t earliest, std::uint64_t latest);
Status send_error_record(Session& target, const Json& request_header, std::string_view code);
// The same with the request's "requestId" as header_request_id gives it.
Status send_error_record(Session& target, std::string_view request_id, std::string_view code);

// Whether `session` still has the subscription `subscription_id` in `group` (a group key).
bool holds_subscription(Session& session, const std::string& subscription_id,
                        const std::string& group);

// Records a pending delivery for a retained message, then delivers; the pending entry is removed
// again when the record cannot be queued. A message the group already holds under the key (a
// resuming worker's replay and the live fan-out can meet on one message) is not delivered again:
// the result is success, as the group has it. So is a failed delivery whose entry the target's
// end took over meanwhile: the group hands it on, and the caller must not offer it to another
// worker. A subscription removed meanwhile (the caller's match was taken before) is not delivered
// to: its release may already have run.
Status deliver_tracked(BrokerState& state, const std::string& group, const SessionPtr& target,
                       const std::string& subscription_id, const topics::MessagePtr& message,
                       bool replay, const MessageHeaderBase* base = nullptr);
// A resume's replay of a shared message: as deliver_tracked, except that a message the group has
// acknowledged meanwhile is not delivered either. The check and the claim are one step under the
// pending lock, and a MsgAck raises the group's position before it settles the entry, so a message
// is always either held or acknowledged, never free to be claimed twice.
Status replay_tracked(BrokerState& state, const std::string& group, const SessionPtr& target,
                      const std::string& subscription_id, const topics::MessagePtr& message);

}  // namespace zolt::broker
