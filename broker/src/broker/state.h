// BrokerState, Session and the records and keys of their maps (private to the broker module).
//
// Locks are ordinary mutexes held only in short synchronous sections, never across a co_await.
// Nesting, outer first (nothing else nests):
//   session.udp_token_mutex -> state.udp_mutex                     (session end)
//   session.subscriptions_mutex -> state.resume_mutex              (session end)
//   session.subscriptions_mutex -> state.pending_mutex              (unsubscribe, a replaced id,
//                                                                   end: worker counts)
//   state.pending_mutex -> state.group_mutex                       (a resume's shared replay,
//                                                                   a share group's expiry)
//   state.pending_mutex -> state.cursors_mutex                     (a share group's expiry;
//     fan-out takes cursors_mutex alone and pending_mutex only after releasing it)
//   state.pending_mutex -> state.settled_mutex                     (a PendingLock applying what
//                                                                   MsgAcks settled)
//   A MsgAck takes its session's subscriptions_mutex, then group_mutex, then settled_mutex, each
//   released before the next, and pending_mutex alone after them when it applies the settlements
//   itself.
//   session.subscriptions_mutex -> session.stream_cipher_mutex     (Gap pass)
//   session.subscriptions_mutex -> state.index (its own lock)      (subscribe, unsubscribe, end)
//   a topic log's lock (inside TopicStore) -> the locks a synchronous fan-out takes: the index,
//     one session's subscriptions, one session's principal_mutex (shared), share_cursors,
//     pending, one session's stream cipher, one queue, one session's direct socket, one
//     session's held_mutex (-> its revision_mutex).
//   A direct write (outbound_queue.h) takes its queue's lock, the target's stream cipher and the
//   target's socket lock one after the other, never nested. On a worker thread it runs after the
//   handler, or in a session's read loop before it waits for more bytes, with nothing held; on a
//   thread that does not gather wake-ups (tests, the blocking pool) it runs inside the offer,
//   under whatever the offering code holds.
//   one queue -> one session's stream cipher                       (an offer sealing large
//                                                                   records for a writer behind)
//   the topic registry held exclusively (TopicStore::subscribe_snapshot) -> group_mutex; ->
//     the subscribing session's subscriptions_mutex (-> the index, -> pending_mutex); -> its queue.
//   session.principal_mutex (shared) -> the event layers' lock (a communication event names the
//     principal without copying it out).
// The registry lock is always released before any other lock is taken.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "broker/outbound_queue.h"
#include "common/adaptive_mutex.h"
#include "common/blocking_pool.h"
#include "common/json.h"
#include "common/sharded_shared_mutex.h"
#include "common/sign_in_throttle.h"
#include "config/config.h"
#include "protocol/protocol.h"
#include "topics/topics.h"

namespace asio::ssl {
class context;
}

namespace zolt::broker {

using Clock = std::chrono::steady_clock;
using Payload = topics::SharedBytes;  // shared by every record of one message

// A Message header rendered once per message as compact JSON text, around the members that differ
// per delivery ("receivedAt", "replay", "seq", "subscriptionId"), which sort between its two parts.
// Copying and serialising a JSON object for every subscriber cost more than the rest of a
// delivery.
struct MessageHeaderText {
  // {"metadata":…,"publisher":{"clientId":…},"receivedAt": then, from `tail_at`,
  // ,"topic":…,"topicSequence":…}: one allocation for both parts.
  std::string text;
  std::size_t tail_at = 0;
  topics::SharedText topic;

  std::string_view head() const { return std::string_view(text).substr(0, tail_at); }
  std::string_view tail() const { return std::string_view(text).substr(tail_at); }
};

// One delivery's members of a Message header.
struct RoutedMessage {
  std::shared_ptr<const MessageHeaderText> base;
  std::string subscription_id_json;  // the subscription id as a JSON string
  std::uint64_t received_at = 0;
  bool replay = false;
};

// The header text of a routed Message; "seq" is written when `seq` is given.
void render_message_header(std::string& out, const RoutedMessage& message,
                           std::optional<std::uint64_t> seq);
// The size of that text without "seq".
std::size_t rendered_message_header_size(const RoutedMessage& message);

// A record a direct write sealed and did not write whole: the bytes still to be written, and what
// its communication event reports.
struct EncodedRest {
  std::string bytes;
  bool encrypted = false;
  std::size_t header_bytes = 0;
  std::size_t wire_bytes = 0;
};

struct OutboundRecord {
  Json header;      // read by the communication event; encoded only when `header_text` is empty
  Payload payload;  // null: empty
  protocol::RecordType record_type{};
  bool encrypted = false;
  bool udp = false;
  std::optional<RoutedMessage> routed;
  // `header` as compact JSON text, rendered once when it is queued; a sealed record takes its
  // "seq" member at `seq_at`. Empty for a routed Message, and for a header the writer must render
  // (and refuse) itself.
  std::string header_text;
  std::size_t seq_at = 0;
  std::unique_ptr<EncodedRest> rest;  // set: written as it is
};

using Outbound = OutboundQueue<OutboundRecord>;

// What a subscription or a share group has acknowledged: a mark over the store's appends and a
// highest sequence per acknowledged topic.
using TopicPositions = topics::TopicPositions;

struct Subscription {
  std::string filter;
  std::string worker_id;
  std::string share_group;  // empty: broadcast delivery
  TopicPositions positions;
};

struct WorkerResumeEntry {
  TopicPositions positions;
  Clock::time_point expires_at;
};

struct Session;

struct PendingDelivery {
  std::string subscription_id;
  std::string group_key;
  // Empty while no worker holds it: its worker left and it waits for another (handoff.cpp).
  std::string connection_id;
  topics::MessagePtr message;
  bool replay = false;
};

// What the broker keeps of one share group (by group key) beside its pending deliveries: how many
// live subscriptions are its workers, and the keys of its pending deliveries, so that the group's
// deliveries are found without a pass over every group's. A group without a worker keeps its
// pending deliveries, cursor and positions for the resume window, then they all go.
struct ShareGroup {
  std::size_t workers = 0;
  // The group's entries of pending_deliveries, by a view of their key (its nodes never move).
  std::unordered_map<std::string_view, PendingDelivery*> pending;
  Clock::time_point expires_at{};  // while `workers` is 0
  bool expiry_queued = false;      // an entry of group_expiries names this group
};

using GroupExpiry = std::pair<Clock::time_point, std::string>;  // (expires at, group key)

// A delivery that waits for its subscriber's principal to be reloaded after a policy change: the
// reload runs on the subscriber's side, never in the publisher's task (fan_out.cpp).
struct HeldCandidate {
  std::weak_ptr<Session> session;
  std::string subscription_id;
  std::string filter;
};

struct HeldDelivery {
  topics::MessagePtr message;
  bool replay = false;
  std::string subscription_id;
  std::string filter;
  std::string group;  // the group key of a shared delivery; empty: broadcast
  // Shared: the group's next workers in turn, for when this one cannot take it after its reload.
  std::vector<HeldCandidate> fallback;
};

struct Session {
  Session(std::shared_ptr<Outbound> queue, asio::ip::tcp::endpoint remote, std::string id)
      : remote_addr(remote), connection_id(std::move(id)), outbound(std::move(queue)) {}

  const asio::ip::tcp::endpoint remote_addr;
  const std::string connection_id;

  // Sharded: the publisher's fan-out reads it for every delivery and the session's own thread
  // for every record it logs, and with one reader count the two cores passed its line between
  // them for each record.
  mutable ShardedSharedMutex principal_mutex;
  auth::PrincipalPtr principal;  // guarded by principal_mutex; null: not authenticated
  // The principal of this session's last retained publication, and the one its client id was
  // last made the shared text of those messages from (publish.cpp). Used by the session's read
  // loop alone.
  auth::PrincipalPtr publishing_principal;
  auth::PrincipalPtr client_id_principal;
  topics::SharedText client_id_text;

  mutable std::mutex stream_cipher_mutex;
  std::optional<protocol::RecordCipher> stream_cipher;  // guarded by stream_cipher_mutex
  // Set once the stream cipher is installed (it is never removed). Fan-out from other sessions
  // asks this for every record; taking the cipher's lock instead collided with this session's
  // writer, which holds it while sealing.
  std::atomic<bool> stream_key_ready{false};

  mutable std::mutex datagram_cipher_mutex;
  std::optional<protocol::RecordCipher> datagram_cipher;  // guarded by datagram_cipher_mutex

  mutable std::shared_mutex udp_peer_mutex;
  std::optional<asio::ip::udp::endpoint> udp_peer;  // guarded by udp_peer_mutex

  const std::shared_ptr<Outbound> outbound;
  // The connection's executor, set before the session is registered: work started elsewhere for
  // this session (a policy reload for held deliveries) runs there.
  asio::any_io_executor executor;
  // limits.max_header_bytes, so that records routed here from other sessions can be checked
  // before they are queued.
  std::size_t max_header_bytes = 65535;

  mutable std::shared_mutex revision_mutex;
  std::optional<auth::PolicyRevision> policy_revision;  // guarded by revision_mutex
  std::atomic<std::uint64_t> seen_revision{0};

  mutable AdaptiveMutex subscriptions_mutex;  // also taken per delivery by publishers' threads
  std::map<std::string, Subscription, std::less<>> subscriptions;  // subscriptions_mutex

  // Deliveries held for this session's policy reload, delivered in order once it is done.
  std::mutex held_mutex;
  std::deque<HeldDelivery> held;  // guarded by held_mutex
  std::size_t held_bytes = 0;     // guarded by held_mutex: charged as queued records would be
  bool releasing = false;         // guarded by held_mutex: a reload task owns `held`
  // Mirrors `releasing` for fan-out's lock-free check: while set, later deliveries queue behind.
  std::atomic<bool> holding{false};

  mutable std::shared_mutex udp_token_mutex;
  std::optional<std::string> udp_token;  // guarded by udp_token_mutex
};

using SessionPtr = std::shared_ptr<Session>;

struct RecordLimits {
  std::uint64_t max_header_bytes;
  std::uint64_t max_payload_bytes;
};

class SubscriptionIndex;

}  // namespace zolt::broker

#include "broker/subscription_index.h"

namespace zolt::broker {

struct BrokerState {
  // Builds the credential service (instance lock, schema check on `pool`) and the TLS
  // configuration when [tls] is enabled, then the empty state. Errors pass through unchanged.
  static asio::awaitable<Result<std::shared_ptr<BrokerState>>> create(
      config::BrokerConfig config, std::shared_ptr<BlockingPool> pool);

  BrokerState(config::BrokerConfig config, auth::CredentialService credentials,
              std::shared_ptr<asio::ssl::context> tls);

  const config::BrokerConfig config;
  auth::CredentialService credentials;
  const RecordLimits record_limits;
  const std::shared_ptr<asio::ssl::context> tls_acceptor;

  // Thread-safe itself: one lock per topic log, so publishes to different topics run in parallel.
  topics::TopicStore topics;

  std::shared_mutex sessions_mutex;
  std::unordered_map<std::string, SessionPtr> sessions;  // guarded by sessions_mutex

  std::shared_mutex udp_mutex;
  std::unordered_map<std::string, SessionPtr> udp_associations;  // guarded by udp_mutex

  std::mutex resume_mutex;
  std::unordered_map<std::string, WorkerResumeEntry> worker_resume;  // guarded by resume_mutex

  AdaptiveMutex cursors_mutex;
  std::unordered_map<std::string, std::uint64_t> share_cursors;  // guarded by cursors_mutex

  // Taken by the publisher's thread for every shared delivery, each time for a few microseconds at
  // most: a sleeping waiter cost more than the wait. Taken through PendingLock (below).
  AdaptiveMutex pending_mutex;
  std::unordered_map<std::string, PendingDelivery> pending_deliveries;  // guarded by pending_mutex
  // Group keys whose hand-off task runs -> whether it must look again before it ends.
  std::unordered_map<std::string, bool> handoffs;  // guarded by pending_mutex
  // Every group with a worker, or without one and not yet expired.
  std::unordered_map<std::string, ShareGroup> share_groups;  // guarded by pending_mutex
  // At most one entry per group of share_groups, earliest first; an entry is checked against its
  // group when it comes due (the group may have a worker again, or a later expiry).
  std::priority_queue<GroupExpiry, std::vector<GroupExpiry>, std::greater<>>
      group_expiries;               // guarded by pending_mutex
  bool group_expiry_armed = false;  // guarded by pending_mutex: a timer task will purge
  // Nodes of settled entries (of pending_deliveries and of a group's `pending`), kept for the
  // next deliveries: the publisher's thread makes every entry, a settlement may be applied on any
  // thread, and freeing elsewhere took the publisher's allocator lock once per delivery, against
  // the publisher's own allocations. At most kSparePendingNodes of each kind.
  static constexpr std::size_t kSparePendingNodes = 1024;
  std::vector<std::unordered_map<std::string, PendingDelivery>::node_type>
      spare_pending;  // guarded by pending_mutex
  std::vector<std::unordered_map<std::string_view, PendingDelivery*>::node_type>
      spare_group_pending;  // guarded by pending_mutex

  // The pending-delivery operations that keep share_groups in step with pending_deliveries.
  // Each requires pending_mutex held.
  // Records a delivery under `key` unless the key is taken; false (and nothing changed) if it is.
  // The texts are copied into a kept node's own strings, so a warm map allocates nothing.
  struct NewPending {
    std::string_view subscription_id;
    std::string_view group_key;
    std::string_view connection_id;
    const topics::MessagePtr& message;
    bool replay = false;
  };
  std::pair<std::unordered_map<std::string, PendingDelivery>::iterator, bool> record_pending(
      std::string_view key, const NewPending& entry);
  // Removes the entry and keeps its nodes for a later record_pending. Returns the entry's message,
  // for the caller to drop after releasing the lock.
  topics::MessagePtr erase_pending(std::unordered_map<std::string, PendingDelivery>::iterator it);
  topics::MessagePtr erase_pending(const std::string& key);
  // The group's record (null when the group has none).
  ShareGroup* find_share_group(const std::string& group);
  // The group's record, made when it has none: such a group has no worker, so its expiry is
  // queued, and whatever was just made for it (a cursor, a pending delivery) goes with it.
  ShareGroup& track_share_group(const std::string& group);
  // A subscription of the group is registered, or removed (the group's expiry is queued once it
  // has no worker left).
  void add_worker(const std::string& group);
  void drop_worker(const std::string& group);
  // Removes every group that has had no worker for the resume window: its pending deliveries,
  // which are moved into `freed` to be destroyed after the lock is released, its cursor and its
  // positions.
  void expire_share_groups(Clock::time_point now, std::vector<PendingDelivery>& freed);

  // The pending keys that MsgAcks settled, waiting to be erased from pending_deliveries. A worker's
  // thread erasing the entries itself met every entry on the publisher's core, where they were
  // made, and those cache misses were taken under pending_mutex, through which the publisher then
  // spun. So a MsgAck only lists its keys here, and the next holder of pending_mutex erases them
  // first (PendingLock): every decision on the pending deliveries is taken as if each MsgAck had
  // settled its own at once.
  AdaptiveMutex settled_mutex;
  std::vector<std::string> settled_keys;  // guarded by settled_mutex: the first settled_count wait
  std::size_t settled_count = 0;          // guarded by settled_mutex
  std::atomic<std::size_t> settled_waiting{0};  // settled_count, read without the lock
  std::vector<std::string> applying_keys;       // guarded by pending_mutex
  // Lists `keys` as settled. Past kSettledByWorker waiting keys (no publisher took the lock
  // meanwhile) the caller erases them all itself.
  static constexpr std::size_t kSettledByWorker = 256;
  void settle_pending(std::span<const std::string> keys);
  // Erases the waiting keys' entries, whose messages go into `released`. Requires pending_mutex.
  void apply_settled(std::vector<topics::MessagePtr>& released);

  AdaptiveMutex group_mutex;
  std::unordered_map<std::string, TopicPositions> group_positions;  // guarded by group_mutex

  // Live subscriptions by filter, so a publish visits only the subscriptions that match.
  SubscriptionIndex index;

  // The pool the state was created with; null when it was built directly (tests). Where the
  // memory a session's end frees is handed back to the system.
  std::shared_ptr<BlockingPool> blocking;

  // Failed Auths by peer address and client id (thread-safe itself). Replaced only before any
  // session starts, by tests that want a shorter schedule.
  std::shared_ptr<SignInThrottle> auth_failures = std::make_shared<SignInThrottle>();
};

// pending_mutex held, with every settlement that MsgAcks listed applied: what every section that
// reads or changes the pending deliveries takes. The messages of the entries it erased are
// released after the lock.
class PendingLock {
 public:
  enum class Apply {
    kAll,      // whatever is waiting
    kBatched,  // only once kAppliedTogether keys wait: for the publisher's every delivery, whose
               // one decision (a key already taken) applies them all first (apply_now)
  };
  static constexpr std::size_t kAppliedTogether = 32;
  explicit PendingLock(BrokerState& state, Apply apply = Apply::kAll);
  ~PendingLock();
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
  // Applies what is waiting now; true when anything was.
  bool apply_now();

 private:
  BrokerState& state_;
};

// Keys of the shared maps, parts joined by one zero byte.
std::string delivery_key(const std::string& share_group, const std::string& worker_id);
std::string resume_key(const auth::AuthorizedPrincipal& principal, const std::string& delivery,
                       const std::string& filter);
std::string group_key(const std::string& share_group, const std::string& filter);
std::string pending_key(const std::string& group, const std::string& topic, std::uint64_t sequence);
// The same key written into `out`, which keeps its capacity.
void assign_pending_key(std::string& out, std::string_view group, std::string_view topic,
                        std::uint64_t sequence);

// Unpadded base64url of n random bytes.
std::string random_b64url(std::size_t n);

SessionPtr new_session_state(std::shared_ptr<Outbound> queue, asio::ip::tcp::endpoint remote);

// The session's principal at this moment (null before Auth or after a refresh removed it).
auth::PrincipalPtr principal_snapshot(const Session& session);

// Hands what the allocator keeps of freed memory back to the system a second later, on `pool`
// (one pass at a time); nothing when `pool` is null. Never waits.
void release_freed_memory_soon(const std::shared_ptr<BlockingPool>& pool,
                               const asio::any_io_executor& executor);

// now + seconds, saturating at the clock's maximum (such an expiry never arrives).
Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t seconds);

}  // namespace zolt::broker
