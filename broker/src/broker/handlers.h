// The record handlers of one TCP or TLS session (private to the broker module). Each runs on the
// session's executor and finishes before the next record is handled (MsgAcks: before the next
// read or the next record of another type); an error ends the session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker/state.h"

namespace zolt::broker {

using StatePtr = std::shared_ptr<BrokerState>;

// The MsgAcks of one read, settled together once the records before the next read are handled,
// or before any other record of the session: every worker of a group and its publisher meet on the
// group's locks, and a read's MsgAcks then take each of them once rather than once per record.
class MsgAckBatch {
 public:
  // Checks a MsgAck's header (its errors are a MsgAck's) and keeps it for settle(). A flat header
  // is answered as its JSON object would be.
  Status add(const Json& header);
  Status add(const protocol::FlatHeader& header);
  // Advances the subscriptions' and groups' positions and settles the pending deliveries, in the
  // order the MsgAcks came.
  void settle(BrokerState& state, Session& session);

 private:
  struct Ack {
    std::string subscription_id;
    std::string topic;
    std::uint64_t sequence = 0;
    std::size_t group = 0;  // index into groups_ + 1; 0: not a shared delivery to settle
  };
  template <typename Header>
  Status add_header(const Header& header);
  // acks_[0, size_) are this batch's; the rest keep their strings' room for the next ones.
  std::vector<Ack> acks_;
  std::size_t size_ = 0;
  // Reused from batch to batch.
  std::vector<std::string> groups_;
  std::vector<std::string> keys_;
};

// With `acks`, a MsgAck is kept there for the caller to settle; without, it is settled at once.
asio::awaitable<Status> handle_record(StatePtr state, SessionPtr session, protocol::Record record,
                                      MsgAckBatch* acks = nullptr);
asio::awaitable<Status> handle_auth(StatePtr state, SessionPtr session, Json header);
Status handle_key_request(BrokerState& state, const SessionPtr& session, const Json& header);
asio::awaitable<Status> handle_subscribe(StatePtr state, SessionPtr session, Json header);
// `retain` on for TCP (QoS 1), off for UDP (best effort).
asio::awaitable<Status> handle_publish(StatePtr state, SessionPtr session, Json header,
                                       std::string payload, bool retain);
Status handle_msg_ack(BrokerState& state, Session& session, const Json& header);
// handle_record for a MsgAck or a Publish read as a FlatRecord: the same checks and the same
// outcome. The record, and the bytes its header views, live until the handler ends.
// The MsgAck is kept in `acks`, for the caller to settle.
Status handle_flat_msg_ack(BrokerState& state, Session& session, const protocol::FlatRecord& record,
                           MsgAckBatch& acks);
asio::awaitable<Status> handle_flat_publish(StatePtr state, SessionPtr session,
                                            protocol::FlatRecord& record);
// The checks handle_record makes before it looks at a record's type: encryption and key state.
Status admit_record(const BrokerState& state, const Session& session, protocol::RecordType type,
                    bool encrypted);
Status handle_unsubscribe(const StatePtr& state, Session& session, const Json& header);

// The principal the current Publish or Subscribe must use, reloaded from the store when its
// revision counter moved; null when there is none (or the reload failed: logged at DEBUG).
asio::awaitable<auth::PrincipalPtr> refresh_principal_policy(SessionPtr session,
                                                             auth::CredentialService credentials);
// refresh_principal_policy's answer when it needs no reload (true, `principal` set); false when
// the counter moved. Spares the hot handlers a coroutine frame per record. A `principal` that is
// the session's already is left as it is, so a caller that keeps it between records copies it
// only when it changes.
bool principal_if_current(const Session& session, auth::PrincipalPtr& principal);
// Whether the principal's subscribe rules still cover a subscription's filter (false for none).
bool subscription_covered(const auth::AuthorizedPrincipal* principal, const std::string& filter);
// Whether the principal's revision counter moved since the session last loaded it.
bool policy_revision_moved(const Session& session);

// The end of a session: registry, UDP association, resume entries, unsettled shared deliveries
// (handed to the group's other workers by a task on the session's executor), then "ZOLT client
// disconnected".
void clean_up_session(const StatePtr& state, const SessionPtr& session);

// Hands the group's pending deliveries that no worker holds to its connected workers as their
// queues make room (one task per group, on `executor`); what none takes stays pending.
void hand_over_unassigned(const StatePtr& state, asio::any_io_executor executor,
                          const std::string& group);
// The lost worker's unsettled deliveries in `groups` (the group keys of its shared subscriptions)
// go to the other workers of their groups, or wait for one.
void release_lost_worker_deliveries(const StatePtr& state, const Session& lost,
                                    const std::vector<std::string>& groups);

// Deliveries whose worker was cleared, by group key.
struct ReleasedDelivery {
  std::string subscription_id;
  topics::MessagePtr message;
};
using ReleasedDeliveries = std::map<std::string, std::vector<ReleasedDelivery>>;
// Removes one worker subscription of `group` (a group key): Unsubscribe, or a Subscribe replacing
// its id. Clears the worker of the pending deliveries it held and drops it from the group's
// workers. Called under the session's subscriptions lock, in the same hold as the removal, so no
// delivery can name the subscription in between.
ReleasedDeliveries release_worker(BrokerState& state, const Session& session,
                                  const std::string& subscription_id, const std::string& group);
// Hands released deliveries to their groups' other workers, or keeps them for the next one.
void hand_over_released(const StatePtr& state, const asio::any_io_executor& executor,
                        const ReleasedDeliveries& released);

// Expires the share groups that have had no worker for the resume window, and, while any other
// expiry is queued, keeps one coarse timer task on `executor` to do so again, so that an idle
// broker frees them too. Called at the end of a session, at Subscribe and at Unsubscribe.
void expire_idle_share_groups(const StatePtr& state, const asio::any_io_executor& executor);

// Spawns `task` on `executor`; an exception that escapes it is logged as WARN `what` with the
// connection id, never lost.
void spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task, std::string what,
                  std::string connection_id);

}  // namespace zolt::broker
