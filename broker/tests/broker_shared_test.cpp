// Shared delivery over 127.0.0.1: rotation among the workers of a group, pending deliveries
// settled by MsgAck, handed to another worker when a worker leaves, kept for resume when no
// worker is left, and expired with the group's cursor and positions once none came back within
// the resume window.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "broker/delivery.h"
#include "broker/fan_out.h"
#include "broker_pubsub_helpers.h"
#include "support/event_sink.h"

namespace zolt::broker::test {
namespace {

using zolt::test::ScopedEventSink;

const Principal kPub{"cp", "pub", "pub-password", {"#"}, {"#"}};
const Principal kWorker{"cw",
                        "worker",
                        "worker-password",
                        {},
                        {"j/#", "j/+"},
                        {{"j/#", "shared", "g"}, {"j/+", "shared", "g"}, {"j/#", "broadcast", ""}}};

struct Group {
  explicit Group(Broker& b) : broker(b) {}
  // Logs in n workers subscribed to `filter` in group g, with subscription ids w0, w1, ...
  void add(int n, const std::string& filter = "j/#") {
    for (int i = 0; i < n; ++i) {
      auto c = broker.login(kWorker);
      ASSERT_TRUE(c);
      const std::string id = "w" + std::to_string(workers.size());
      auto ack = c->subscribe({.filter = filter, .subscription_id = id, .share_group = "g"});
      ASSERT_TRUE(ack.ok()) << ack.error().joined();
      EXPECT_EQ((*ack)["deliveryMode"], "shared");
      workers.push_back(std::move(c));
    }
  }
  // Index of the one worker that receives the next Message; every other stays quiet.
  int receiver(Record* out = nullptr) {
    int found = -1;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      auto r = workers[i]->receive(kQuiet);
      if (!r.ok()) continue;
      EXPECT_EQ(r->record_type, RecordType::Message) << r->header.dump();
      EXPECT_EQ(found, -1) << "delivered twice";
      EXPECT_EQ(r->header["subscriptionId"], "w" + std::to_string(i));
      found = static_cast<int>(i);
      if (out) *out = std::move(r).value();
    }
    return found;
  }
  Broker& broker;
  std::vector<std::unique_ptr<ZoltClient>> workers;
};

TEST(BrokerShared, ThreeWorkersTakeMessagesInTurn) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  Group group(broker);
  group.add(3);
  std::vector<int> order;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(pub->publish("j/x", std::to_string(i)).ok());
    order.push_back(group.receiver());
  }
  EXPECT_EQ(std::set<int>(order.begin(), order.begin() + 3), (std::set<int>{0, 1, 2}));
  for (int i = 3; i < 7; ++i) EXPECT_EQ(order[i], order[i - 3]) << i;
  // Unacknowledged, every one of them is pending.
  EXPECT_EQ(pending_count(broker), 7u);
}

TEST(BrokerShared, AckFromAnyWorkerOfTheGroupSettlesThePendingDelivery) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  Group group(broker);
  group.add(2);
  Record m;
  ASSERT_TRUE(pub->publish("j/x", "1").ok());
  int first = group.receiver(&m);
  ASSERT_GE(first, 0);
  ASSERT_EQ(pending_count(broker), 1u);
  // The other worker of the group settles it.
  const int other = 1 - first;
  ASSERT_TRUE(group.workers[other]->ack("w" + std::to_string(other), "j/x", seq_of(m)).ok());
  ASSERT_TRUE(group.workers[other]->ping().ok());
  EXPECT_EQ(pending_count(broker), 0u);
  // Sequence 0 settles nothing.
  ASSERT_TRUE(pub->publish("j/x", "2").ok());
  int second = group.receiver(&m);
  EXPECT_EQ(second, other);
  ASSERT_TRUE(group.workers[second]->ack("w" + std::to_string(second), "j/x", 0).ok());
  ASSERT_TRUE(group.workers[second]->ping().ok());
  EXPECT_EQ(pending_count(broker), 1u);
}

// A MsgAck lists its settlement for the next holder of the pending lock to apply. Whatever decides
// on the delivery meanwhile sees it settled: the same message offered to the group again is
// recorded and delivered anew, not taken for a delivery still held. And settlements that no
// publisher applies do not pile up: past a bound the worker applies them itself.
TEST(BrokerShared, ASettledDeliveryIsGoneForEveryLaterDecision) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  Group group(broker);
  group.add(1);
  BrokerState& state = broker.state();
  ASSERT_TRUE(pub->publish("j/x", "1").ok());
  Record m = next_message(*group.workers[0]);
  topics::MessagePtr message;
  {
    const PendingLock lock(state);
    ASSERT_EQ(state.pending_deliveries.size(), 1u);
    message = state.pending_deliveries.begin()->second.message;
  }
  ASSERT_TRUE(group.workers[0]->ack("w0", "j/x", seq_of(m)).ok());
  ASSERT_TRUE(group.workers[0]->ping().ok());
  ASSERT_EQ(state.settled_waiting.load(), 1u);

  const SessionPtr worker = session_of(broker, *group.workers[0]);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(deliver_tracked(state, group_key("g", "j/#"), worker, "w0", message, false).ok());
  EXPECT_EQ(seq_of(next_message(*group.workers[0])), seq_of(m));
  EXPECT_EQ(pending_count(broker), 1u);

  std::vector<std::string> keys;
  for (std::size_t i = 0; i < BrokerState::kSettledByWorker; ++i)
    keys.push_back(pending_key(group_key("g", "j/#"), "j/none", i + 1));
  state.settle_pending(keys);
  EXPECT_EQ(state.settled_waiting.load(), 0u);
}

TEST(BrokerShared, BroadcastAndSharedSubscriptionsOfOneSessionEachGetACopy) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  auto c = broker.login(kWorker);
  ASSERT_TRUE(pub && c);
  ASSERT_TRUE(
      c->subscribe({.filter = "j/#", .subscription_id = "shared", .share_group = "g"}).ok());
  // Same share group, another filter: another group.
  ASSERT_TRUE(c->subscribe({.filter = "j/+", .subscription_id = "plus", .share_group = "g"}).ok());
  auto b = c->subscribe({.filter = "j/x", .subscription_id = "bcast"});
  ASSERT_TRUE(b.ok()) << b.error().joined();
  EXPECT_EQ((*b)["deliveryMode"], "broadcast");
  ASSERT_TRUE(pub->publish("j/x", "1").ok());
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(next_message(*c).header["subscriptionId"]);
  EXPECT_EQ(ids, (std::set<std::string>{"shared", "plus", "bcast"}));
  EXPECT_TRUE(quiet(*c));
}

TEST(BrokerShared, UnacknowledgedDeliveryGoesToAnotherWorkerWhenItsWorkerLeaves) {
  ScopedEventSink sink(events::Level::kInfo);
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  Group group(broker);
  group.add(2);
  ASSERT_TRUE(pub->publish("j/x", "payload").ok());
  Record m;
  const int holder = group.receiver(&m);
  ASSERT_GE(holder, 0);
  const int other = 1 - holder;
  const std::string other_connection = group.workers[other]->connection_id();

  group.workers[holder]->disconnect();
  auto handed = group.workers[other]->expect(RecordType::Message);
  ASSERT_TRUE(handed.ok()) << handed.error().joined();
  EXPECT_EQ(handed->header["subscriptionId"], "w" + std::to_string(other));
  EXPECT_EQ(handed->header["topicSequence"], 1);
  EXPECT_EQ(handed->header["replay"], false);
  EXPECT_EQ(handed->payload, "payload");
  {
    const PendingLock lock(broker.state());
    ASSERT_EQ(broker.state().pending_deliveries.size(), 1u);
    EXPECT_EQ(broker.state().pending_deliveries.begin()->second.connection_id, other_connection);
  }
  ASSERT_TRUE(group.workers[other]->ack("w" + std::to_string(other), "j/x", 1).ok());
  EXPECT_TRUE(broker.eventually([&] { return pending_count(broker) == 0; }));
  // Settled: its leaving hands nothing on.
  group.add(1);
  group.workers[other]->disconnect();
  EXPECT_TRUE(quiet(*group.workers[2]));
}

TEST(BrokerShared, DeliveryWithNoWorkerLeftStaysPendingForTheNextWorker) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  {
    Group group(broker);
    group.add(1);
    ASSERT_TRUE(pub->publish("j/x", "one").ok());
    ASSERT_TRUE(pub->publish("j/x", "two").ok());
    Record m;
    ASSERT_EQ(group.receiver(&m), 0);
    ASSERT_TRUE(group.workers[0]->ack("w0", "j/x", seq_of(m)).ok());
    ASSERT_EQ(group.receiver(), 0);
    ASSERT_TRUE(group.workers[0]->ping().ok());
    group.workers[0]->disconnect();
    ASSERT_TRUE(sink->wait_for("ZOLT client disconnected"));
  }
  EXPECT_EQ(pending_count(broker), 1u);
  auto kept =
      sink->first("shared delivery remains available for resume because no worker is connected");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->field("subscription_id"), "w0");
  EXPECT_EQ(kept->field("topic"), "j/x");
  EXPECT_EQ(kept->field("sequence"), "2");
  auto c = broker.login(kWorker);
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->subscribe({.filter = "j/#", .subscription_id = "r", .from = "resume", .share_group = "g"})
          .ok());
  // The group acknowledged 1; 2 is still pending and reaches the new worker once, although the
  // resume's replay would carry it too.
  Record m = next_message(*c);
  EXPECT_EQ(seq_of(m), 2u);
  EXPECT_EQ(m.payload, "two");
  EXPECT_EQ(m.header["subscriptionId"], "r");
  EXPECT_TRUE(quiet(*c));
  ASSERT_TRUE(c->ack("r", "j/x", 2).ok());
  EXPECT_TRUE(broker.eventually([&] { return pending_count(broker) == 0; }));
}

// The queue of the other worker takes eight records; the leaving worker holds 300 deliveries.
// They reach the other worker as it makes room, each exactly once.
TEST(BrokerShared, EveryUnsettledDeliveryOfALostWorkerReachesTheOtherWorkerOnce) {
  Broker broker(Mode::kPlain, {kPub, kWorker}, [](config::BrokerConfig& c) {
    c.limits.max_outbound_queue_bytes =
        8 * (c.limits.max_header_bytes + c.limits.max_payload_bytes + 16);
  });
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  Group group(broker);
  group.add(1);
  constexpr std::uint64_t kHeld = 300;
  // Large enough that the other worker's socket cannot absorb them all at once either.
  const std::string payload(16000, 'p');
  for (std::uint64_t i = 1; i <= kHeld; ++i) {
    ASSERT_TRUE(pub->publish("j/x", payload).ok());
    ASSERT_EQ(seq_of(next_message(*group.workers[0])), i);
  }
  group.add(1);
  ASSERT_EQ(pending_count(broker), kHeld);

  group.workers[0]->disconnect();
  std::set<std::uint64_t> got;
  for (std::uint64_t i = 0; i < kHeld; ++i) {
    auto m = group.workers[1]->expect(RecordType::Message);
    ASSERT_TRUE(m.ok()) << "after " << got.size() << ": " << m.error().joined();
    EXPECT_EQ(m->header["subscriptionId"], "w1");
    EXPECT_TRUE(got.insert(seq_of(*m)).second) << "twice: " << seq_of(*m);
    ASSERT_TRUE(group.workers[1]->ack("w1", "j/x", seq_of(*m), false).ok());
  }
  ASSERT_TRUE(group.workers[1]->flush().ok());
  EXPECT_EQ(got.size(), kHeld);
  EXPECT_TRUE(quiet(*group.workers[1]));
  EXPECT_TRUE(broker.eventually([&] { return pending_count(broker) == 0; }));
}

// MsgAcks that arrive together are settled together; a record that ends the session right after
// them must not lose them: only what was not acknowledged goes to the other worker.
TEST(BrokerShared, AcksOfOneWriteAreSettledBeforeTheSessionEndsOnALaterRecord) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  Group group(broker);
  group.add(1);
  constexpr std::uint64_t kHeld = 6;
  for (std::uint64_t i = 1; i <= kHeld; ++i) {
    ASSERT_TRUE(pub->publish("j/x", "payload").ok());
    ASSERT_EQ(seq_of(next_message(*group.workers[0])), i);
  }
  group.add(1);
  // 1, 2, 4 and 5 acknowledged, then a MsgAck the broker refuses, all in one write.
  for (std::uint64_t seq : {1, 2, 4, 5})
    ASSERT_TRUE(group.workers[0]->ack("w0", "j/x", seq, false).ok());
  ASSERT_TRUE(group.workers[0]
                  ->queue(RecordType::MsgAck,
                          {{"subscriptionId", "w0"}, {"topic", "j/x"}, {"topicSequence", -1}})
                  .ok());
  ASSERT_TRUE(group.workers[0]->flush().ok());
  std::set<std::uint64_t> handed;
  for (int i = 0; i < 2; ++i) {
    auto m = group.workers[1]->expect(RecordType::Message);
    ASSERT_TRUE(m.ok()) << m.error().joined();
    handed.insert(seq_of(*m));
  }
  EXPECT_EQ(handed, (std::set<std::uint64_t>{3, 6}));
  EXPECT_TRUE(quiet(*group.workers[1]));
  EXPECT_EQ(pending_count(broker), 2u);
}

// A worker's end can take over a delivery that fan-out has recorded for it and not yet queued:
// the steady worker is handed it and acknowledges it while fan-out still waits to queue it. The
// group had the message; fan-out must not offer it to the next worker in turn, here the steady
// worker itself.
TEST(BrokerShared, ADeliveryTheWorkersEndTookOverIsNotOfferedToTheNextWorker) {
  Broker broker(Mode::kPlain, {kWorker});
  Group group(broker);
  group.add(1);
  ZoltClient& steady_client = *group.workers[0];
  const SessionPtr steady = session_of(broker, steady_client);
  ASSERT_TRUE(steady);
  BrokerState& state = broker.state();
  const std::string group_key_text = group_key("g", "j/#");

  // The leaving worker, between its end's first steps and the release of what it holds: out of
  // the registry, its queue closed, its subscription not yet taken out.
  auto queue = std::make_shared<Outbound>(steady->executor, 1 << 20);
  const SessionPtr leaving = new_session_state(queue, {});
  leaving->executor = steady->executor;
  leaving->principal = principal_snapshot(*steady);
  leaving->subscriptions["x"] = Subscription{"j/#", "x", "g", {}};
  queue->close();
  {
    std::lock_guard lock(state.cursors_mutex);
    state.share_cursors[group_key_text] = 0;  // the leaving worker's turn first
  }
  auto match = [&](const SessionPtr& session, const std::string& id, std::uint64_t order) {
    return std::make_shared<const SubscriptionIndex::Match>(
        SubscriptionIndex::Match{session, id, "j/#", "g", order, group_key_text});
  };
  Matches matches;
  matches.entries = {match(leaving, "x", 0), match(steady, "w0", 1)};
  const auto message = std::make_shared<const topics::PublishedMessage>(topics::PublishedMessage{
      Json::object(), topics::make_shared_text("j/x"), std::make_shared<const std::string>("m"),
      topics::make_shared_text("cp"), 1, Clock::now(), 1});
  const std::string key = pending_key(group_key_text, "j/x", 1);
  auto names_leaving = [&] {
    const PendingLock lock(state);
    auto it = state.pending_deliveries.find(key);
    return it != state.pending_deliveries.end() &&
           it->second.connection_id == leaving->connection_id;
  };

  // Fan-out records the delivery for the leaving worker, then waits for its subscriptions.
  std::unique_lock subscriptions(leaving->subscriptions_mutex);
  std::thread publisher([&] { fan_out_now(broker.state_ptr(), message, false, matches); });
  const bool recorded = broker.eventually(names_leaving);
  EXPECT_TRUE(recorded);
  if (recorded) {
    // Meanwhile the leaving worker's end takes its subscription out and hands on what it held.
    leaving->subscriptions.clear();
    release_lost_worker_deliveries(broker.state_ptr(), *leaving, {group_key_text});
    Record handed = next_message(steady_client);
    EXPECT_EQ(seq_of(handed), 1u);
    EXPECT_TRUE(steady_client.ack("w0", "j/x", 1).ok());
    EXPECT_TRUE(broker.eventually([&] { return pending_count(broker) == 0; }));
  }
  subscriptions.unlock();
  publisher.join();
  EXPECT_TRUE(quiet(steady_client));
  EXPECT_EQ(pending_count(broker), 0u);
}

// The only worker leaves with deliveries unsettled below and above the group's acknowledged
// position, and more messages arrive while no worker is connected. A worker that resumes gets
// every message the group has not acknowledged, each exactly once.
TEST(BrokerShared, OnlyWorkersUnsettledDeliveriesReachTheResumingWorkerOnce) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  constexpr std::uint64_t kHeld = 200, kAckedUpTo = 180, kLater = 50;
  std::set<std::uint64_t> acked;
  {
    Group group(broker);
    group.add(1);
    for (std::uint64_t i = 1; i <= kHeld; ++i) {
      ASSERT_TRUE(pub->publish("j/x", std::to_string(i)).ok());
      Record m = next_message(*group.workers[0]);
      ASSERT_EQ(seq_of(m), i);
      if (i % 2 == 0 && i <= kAckedUpTo) {
        ASSERT_TRUE(group.workers[0]->ack("w0", "j/x", i, false).ok());
        acked.insert(i);
      }
    }
    ASSERT_TRUE(group.workers[0]->ping().ok());
    group.workers[0]->disconnect();
    ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  }
  for (std::uint64_t i = kHeld + 1; i <= kHeld + kLater; ++i)
    ASSERT_TRUE(pub->publish("j/x", std::to_string(i)).ok());

  auto c = broker.login(kWorker);
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->subscribe({.filter = "j/#", .subscription_id = "r", .from = "resume", .share_group = "g"})
          .ok());
  const std::size_t expected = kHeld + kLater - acked.size();
  std::set<std::uint64_t> got;
  while (got.size() < expected) {
    auto m = c->expect(RecordType::Message);
    if (!m.ok()) {
      ADD_FAILURE() << "after " << got.size() << " of " << expected << ": " << m.error().joined();
      break;
    }
    const std::uint64_t seq = seq_of(*m);
    EXPECT_EQ(m->payload, std::to_string(seq));
    EXPECT_FALSE(acked.count(seq)) << "acknowledged, yet delivered again: " << seq;
    EXPECT_TRUE(got.insert(seq).second) << "twice: " << seq;
  }
  EXPECT_TRUE(quiet(*c));
  for (std::uint64_t seq : acked) got.insert(seq);
  EXPECT_EQ(got.size(), kHeld + kLater);
}

// A worker resuming a group with no position is replayed the retained messages; it acknowledges
// only the newest and leaves. The replayed ones it held reach the next worker, each once, though
// the group's position already passed them.
TEST(BrokerShared, ReplayedDeliveriesOfALeavingWorkerReachTheNextWorkerOnce) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  constexpr std::uint64_t kRetained = 20;
  for (std::uint64_t i = 1; i <= kRetained; ++i)
    ASSERT_TRUE(pub->publish("j/x", std::to_string(i)).ok());
  const zolt::test::SubscribeOptions resume{
      .filter = "j/#", .subscription_id = "r", .from = "resume", .share_group = "g"};
  {
    auto first = broker.login(kWorker);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->subscribe(resume).ok());
    for (std::uint64_t i = 1; i <= kRetained; ++i) {
      Record m = next_message(*first);
      ASSERT_EQ(seq_of(m), i);
      EXPECT_EQ(m.header["replay"], true);
    }
    ASSERT_TRUE(first->ack("r", "j/x", kRetained, false).ok());
    ASSERT_TRUE(first->ping().ok());
    EXPECT_EQ(pending_count(broker), kRetained - 1);
    first->disconnect();
    ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  }
  auto next = broker.login(kWorker);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->subscribe(resume).ok());
  std::set<std::uint64_t> got;
  for (std::uint64_t i = 1; i < kRetained; ++i) {
    auto m = next->expect(RecordType::Message);
    ASSERT_TRUE(m.ok()) << "after " << got.size() << ": " << m.error().joined();
    EXPECT_TRUE(got.insert(seq_of(*m)).second) << "twice: " << seq_of(*m);
  }
  EXPECT_EQ(got.size(), kRetained - 1);
  EXPECT_FALSE(got.count(kRetained));
  EXPECT_TRUE(quiet(*next));
}

// A worker that removes its subscription while holding a delivery, and stays connected: the
// delivery goes to a worker of the group that is there, or to the next one that resumes.
TEST(BrokerShared, ARemovedSubscriptionReleasesWhatItHeld) {
  struct Case {
    const char* name;
    bool unsubscribe;  // else a Subscribe replaces the id with a broadcast subscription
    bool other_first;  // the other worker is subscribed before the removal
  };
  for (const Case& c : {Case{"unsubscribe, then resume", true, false},
                        Case{"unsubscribe, other worker there", true, true},
                        Case{"id replaced, then resume", false, false},
                        Case{"id replaced, other worker there", false, true}}) {
    SCOPED_TRACE(c.name);
    Broker broker(Mode::kPlain, {kPub, kWorker});
    auto pub = broker.login(kPub);
    auto a = broker.login(kWorker);
    auto b = broker.login(kWorker);
    ASSERT_TRUE(pub && a && b);
    ASSERT_TRUE(a->subscribe({.filter = "j/#", .subscription_id = "a", .share_group = "g"}).ok());
    ASSERT_TRUE(pub->publish("j/x", "one").ok());
    ASSERT_EQ(seq_of(next_message(*a)), 1u);
    const zolt::test::SubscribeOptions b_sub{
        .filter = "j/#", .subscription_id = "b", .from = "resume", .share_group = "g"};
    if (c.other_first) {
      ASSERT_TRUE(b->subscribe(b_sub).ok());
    }

    if (c.unsubscribe)
      ASSERT_TRUE(a->unsubscribe("a").ok());
    else
      ASSERT_TRUE(a->subscribe({.filter = "j/x", .subscription_id = "a"}).ok());
    if (!c.other_first) {
      ASSERT_TRUE(b->subscribe(b_sub).ok());
    }

    Record m = next_message(*b);
    EXPECT_EQ(seq_of(m), 1u);
    EXPECT_EQ(m.header["subscriptionId"], "b");
    EXPECT_EQ(m.payload, "one");
    EXPECT_TRUE(quiet(*a));
    ASSERT_TRUE(b->ack("b", "j/x", 1).ok());
    EXPECT_TRUE(broker.eventually([&] { return pending_count(broker) == 0; }));
  }
}

// A worker whose grant was revoked after it subscribed is handed none of a leaving worker's
// deliveries; they wait for a worker whose rules still cover the group.
TEST(BrokerShared, ARevokedWorkerIsHandedNothing) {
  const Principal revoked{"cr", "revoked", "revoked-password",
                          {},   {"j/#"},   {{"j/#", "shared", "g"}}};
  Broker broker(Mode::kPlain, {kPub, kWorker, revoked});
  auto pub = broker.login(kPub);
  auto a = broker.login(kWorker);
  ASSERT_TRUE(pub && a);
  ASSERT_TRUE(a->subscribe({.filter = "j/#", .subscription_id = "a", .share_group = "g"}).ok());
  ASSERT_TRUE(pub->publish("j/x", "one").ok());
  ASSERT_EQ(seq_of(next_message(*a)), 1u);
  auto r = broker.login(revoked);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->subscribe({.filter = "j/#", .subscription_id = "r", .share_group = "g"}).ok());
  ASSERT_TRUE(
      broker.update_principal({"cr", "revoked", "client", true, std::nullopt, {}, {}, {}}).ok());

  a->disconnect();
  ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 2; }));
  EXPECT_TRUE(quiet(*r, std::chrono::milliseconds(1000)));
  EXPECT_EQ(pending_count(broker), 1u);
  auto c = broker.login(kWorker);
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->subscribe({.filter = "j/#", .subscription_id = "c", .from = "resume", .share_group = "g"})
          .ok());
  Record m = next_message(*c);
  EXPECT_EQ(seq_of(m), 1u);
  EXPECT_EQ(m.header["subscriptionId"], "c");
  EXPECT_TRUE(quiet(*r));
}

// What the broker keeps of share groups, each map read under its own lock.
struct GroupMaps {
  std::size_t pending, cursors, positions, groups, expiries, handoffs;
  bool empty() const { return pending + cursors + positions + groups + expiries + handoffs == 0; }
};

GroupMaps group_maps(Broker& broker) {
  BrokerState& state = broker.state();
  GroupMaps m{};
  {
    const PendingLock lock(state);
    m.pending = state.pending_deliveries.size();
    m.groups = state.share_groups.size();
    m.expiries = state.group_expiries.size();
    m.handoffs = state.handoffs.size();
  }
  {
    std::lock_guard lock(state.cursors_mutex);
    m.cursors = state.share_cursors.size();
  }
  {
    std::lock_guard lock(state.group_mutex);
    m.positions = state.group_positions.size();
  }
  return m;
}

// Polls `done` until it holds or `limit` passes; a generous limit costs nothing when all is well.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

::testing::AssertionResult empty_within(Broker& broker, std::chrono::seconds limit) {
  if (within(limit, [&] { return group_maps(broker).empty(); }))
    return ::testing::AssertionSuccess();
  const GroupMaps m = group_maps(broker);
  return ::testing::AssertionFailure()
         << "pending " << m.pending << ", cursors " << m.cursors << ", positions " << m.positions
         << ", groups " << m.groups << ", expiries " << m.expiries << ", hand-overs " << m.handoffs;
}

// Waits for each record of a burst: a sanitized build under load takes its time over 10,000.
constexpr zolt::test::Timeout kBurstWait = std::chrono::seconds(60);

// Expects `n` records of `type` in a row.
void expect_n(ZoltClient& client, RecordType type, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto r = client.expect(type, kBurstWait);
    ASSERT_TRUE(r.ok()) << i << " of " << n << ": " << r.error().joined();
  }
}

// Throw-away filters: the 10,000 filters t/L1/.../L14, each level "x" or "+", all match the one
// topic t/x/.../x, so that a single publication reaches a group of each.
constexpr int kLevels = 14;
std::string throwaway_filter(std::size_t i) {
  std::string filter = "t";
  for (int level = 0; level < kLevels; ++level) filter += (i >> level) & 1 ? "/+" : "/x";
  return filter;
}

// Clients with a shared grant on t/# make a group of each of 10,000 such filters: they subscribe,
// take one delivery in each, acknowledge every other one, and leave, by Unsubscribe or by
// disconnecting. Once the resume window has passed, with no further traffic, nothing of those
// groups is left.
TEST(BrokerShared, ThrowAwayShareGroupsLeaveNothingBehindAfterTheirWindow) {
  const Principal throwaway{"ct", "throwaway", "throwaway-password",
                            {},   {"t/#"},     {{"t/#", "shared", "g"}}};
  const Principal pub{"cp", "pub", "pub-password", {"t/#"}, {}};
  Broker broker(Mode::kPlain, {pub, throwaway}, [](config::BrokerConfig& c) {
    c.limits.subscriber_resume_ttl_seconds = 1;
    c.limits.idle_timeout_seconds = 120;
  });
  auto publisher = broker.login(pub);
  ASSERT_TRUE(publisher);
  constexpr std::size_t kClients = 4, kPerClient = 2500;
  static_assert(kClients * kPerClient <= std::size_t{1} << kLevels);
  std::vector<std::unique_ptr<ZoltClient>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    auto client = broker.login(throwaway);
    ASSERT_TRUE(client);
    for (std::size_t i = c * kPerClient; i < (c + 1) * kPerClient; ++i)
      ASSERT_TRUE(client
                      ->queue(RecordType::Subscribe, {{"requestId", client->next_request_id()},
                                                      {"filter", throwaway_filter(i)},
                                                      {"subscriptionId", std::to_string(i)},
                                                      {"shareGroup", "g"}})
                      .ok());
    ASSERT_TRUE(client->flush().ok());
    ASSERT_NO_FATAL_FAILURE(expect_n(*client, RecordType::SubAck, kPerClient));
    clients.push_back(std::move(client));
  }
  std::string topic = "t";
  for (int level = 0; level < kLevels; ++level) topic += "/x";
  ASSERT_TRUE(publisher->publish(topic, "x").ok());
  for (auto& client : clients) {
    std::set<std::string> ids;
    for (std::size_t n = 0; n < kPerClient; ++n) {
      auto m = client->expect(RecordType::Message, kBurstWait);
      ASSERT_TRUE(m.ok()) << n << ": " << m.error().joined();
      const std::string id = m->header.value("subscriptionId", "");
      ASSERT_TRUE(ids.insert(id).second) << id;
      if (std::stoul(id) % 2 == 0) {
        ASSERT_TRUE(client->ack(id, topic, 1, false).ok());
      }
    }
    ASSERT_TRUE(client->ping().ok());
  }
  const GroupMaps held = group_maps(broker);
  EXPECT_EQ(held.pending, kClients * kPerClient / 2);
  EXPECT_EQ(held.cursors, kClients * kPerClient);
  EXPECT_EQ(held.positions, kClients * kPerClient);
  EXPECT_EQ(held.groups, kClients * kPerClient);

  for (std::size_t c = 0; c < kClients; ++c) {
    if (c % 2 == 0) {
      for (std::size_t i = c * kPerClient; i < (c + 1) * kPerClient; ++i)
        ASSERT_TRUE(
            clients[c]
                ->queue(RecordType::Unsubscribe, {{"requestId", clients[c]->next_request_id()},
                                                  {"subscriptionId", std::to_string(i)}})
                .ok());
      ASSERT_TRUE(clients[c]->flush().ok());
      ASSERT_NO_FATAL_FAILURE(expect_n(*clients[c], RecordType::UnsubAck, kPerClient));
    }
    clients[c]->disconnect();
  }
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return broker.session_count() == 1; }));
  EXPECT_TRUE(empty_within(broker, std::chrono::seconds(60)));
}

// Within the resume window a group keeps what its leaving workers left: a worker that comes back
// is handed the unsettled delivery, and the group's position keeps the acknowledged message from
// being replayed. It does so however often the group is left and taken again.
TEST(BrokerShared, AGroupTakenAgainWithinItsWindowKeepsItsDeliveryAndPosition) {
  Broker broker(Mode::kPlain, {kPub, kWorker},
                [](config::BrokerConfig& c) { c.limits.subscriber_resume_ttl_seconds = 600; });
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  const zolt::test::SubscribeOptions resume{
      .filter = "j/#", .subscription_id = "r", .from = "resume", .share_group = "g"};
  {
    auto first = broker.login(kWorker);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->subscribe(resume).ok());
    ASSERT_TRUE(pub->publish("j/x", "one").ok());
    ASSERT_TRUE(pub->publish("j/x", "two").ok());
    ASSERT_EQ(seq_of(next_message(*first)), 1u);
    ASSERT_EQ(seq_of(next_message(*first)), 2u);
    ASSERT_TRUE(first->ack("r", "j/x", 2).ok());
    ASSERT_TRUE(first->ping().ok());
    first->disconnect();
    ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto next = broker.login(kWorker);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->subscribe(resume).ok());
    Record m = next_message(*next);
    EXPECT_EQ(seq_of(m), 1u);
    EXPECT_EQ(m.payload, "one");
    EXPECT_TRUE(quiet(*next));
    // Left by Unsubscribe or by disconnecting, unacknowledged again.
    if (round % 2 == 0) {
      ASSERT_TRUE(next->unsubscribe("r").ok());
    }
    next->disconnect();
    ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  }
  const GroupMaps kept = group_maps(broker);
  EXPECT_EQ(kept.pending, 1u);
  EXPECT_EQ(kept.positions, 1u);
  EXPECT_EQ(kept.groups, 1u);
}

// A group left, taken again and left later expires a window after the later leave, not the first;
// an expiry frees the pending delivery's message once the topic's log has let go of it.
TEST(BrokerShared, AGroupExpiresOneWindowAfterItsLastWorkerLeft) {
  Broker broker(Mode::kPlain, {kPub, kWorker}, [](config::BrokerConfig& c) {
    c.limits.subscriber_resume_ttl_seconds = 600;
    c.topic_defaults.max_messages = 1;
  });
  auto pub = broker.login(kPub);
  auto worker = broker.login(kWorker);
  ASSERT_TRUE(pub && worker);
  ASSERT_TRUE(
      worker->subscribe({.filter = "j/#", .subscription_id = "w", .share_group = "g"}).ok());
  ASSERT_TRUE(pub->publish("j/x", "held").ok());
  ASSERT_EQ(seq_of(next_message(*worker)), 1u);
  const std::string group = group_key("g", "j/#");
  std::weak_ptr<const topics::PublishedMessage> held;
  {
    const PendingLock lock(broker.state());
    ASSERT_EQ(broker.state().pending_deliveries.size(), 1u);
    held = broker.state().pending_deliveries.begin()->second.message;
  }
  ASSERT_TRUE(pub->publish("j/x", "trims the first").ok());
  // Message 2 and, the first being trimmed unacknowledged, a Gap, in either order.
  std::set<RecordType> got;
  for (int i = 0; i < 2; ++i) {
    auto r = worker->receive();
    ASSERT_TRUE(r.ok()) << r.error().joined();
    got.insert(r->record_type);
    if (r->record_type == RecordType::Message) {
      EXPECT_EQ(seq_of(*r), 2u);
    }
  }
  ASSERT_EQ(got, (std::set<RecordType>{RecordType::Message, RecordType::Gap}));
  ASSERT_TRUE(worker->ack("w", "j/x", 2).ok());

  auto expires_at = [&] {
    const PendingLock lock(broker.state());
    const ShareGroup* g = broker.state().find_share_group(group);
    return g ? std::optional(g->expires_at) : std::nullopt;
  };
  ASSERT_TRUE(worker->unsubscribe("w").ok());
  const auto first_leave = expires_at();
  ASSERT_TRUE(first_leave);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(
      worker->subscribe({.filter = "j/#", .subscription_id = "w", .share_group = "g"}).ok());
  ASSERT_EQ(seq_of(next_message(*worker)), 1u);  // handed back: the group kept it
  ASSERT_TRUE(worker->unsubscribe("w").ok());
  const auto second_leave = expires_at();
  ASSERT_TRUE(second_leave);
  ASSERT_GT(*second_leave, *first_leave);

  auto expire = [&](Clock::time_point now) {
    std::vector<PendingDelivery> freed;
    const PendingLock lock(broker.state());
    broker.state().expire_share_groups(now, freed);
  };
  expire(*first_leave);
  EXPECT_TRUE(expires_at());
  EXPECT_EQ(pending_count(broker), 1u);
  EXPECT_FALSE(held.expired());
  expire(*second_leave);
  EXPECT_FALSE(expires_at());
  EXPECT_TRUE(empty_within(broker, std::chrono::seconds(60)));
  // The handed-back delivery's record can still be in its writer's batch for a moment.
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return held.expired(); }));
}

// A MsgAck whose topic the subscription's filter cannot match stores no position and settles
// nothing; it gets no answer, as no MsgAck does, and the session goes on.
TEST(BrokerShared, AnAckOnATopicTheFilterCannotMatchStoresNothing) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  auto worker = broker.login(kWorker);
  ASSERT_TRUE(pub && worker);
  ASSERT_TRUE(
      worker->subscribe({.filter = "j/+", .subscription_id = "s", .share_group = "g"}).ok());
  ASSERT_TRUE(worker->subscribe({.filter = "j/x", .subscription_id = "b"}).ok());
  ASSERT_TRUE(pub->publish("j/x", "one").ok());
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.insert(next_message(*worker).header["subscriptionId"]);
  ASSERT_EQ(ids, (std::set<std::string>{"s", "b"}));
  auto session = session_of(broker, *worker);
  ASSERT_TRUE(session);
  auto acknowledged = [&](const std::string& id) {
    std::lock_guard lock(session->subscriptions_mutex);
    return session->subscriptions.at(id).positions.acknowledged;
  };
  auto group_acknowledged = [&] {
    std::lock_guard lock(broker.state().group_mutex);
    auto it = broker.state().group_positions.find(group_key("g", "j/+"));
    return it == broker.state().group_positions.end() ? topics::TopicSequences{}
                                                      : it->second.acknowledged;
  };
  // Beside the level count and other roots: a wildcard and texts that are no topic name at all.
  for (const char* topic : {"j/x/y", "j", "k/x", "j/+", "j/#", "j//x", "/j/x"}) {
    SCOPED_TRACE(topic);
    for (const char* id : {"s", "b"}) ASSERT_TRUE(worker->ack(id, topic, 1).ok());
    ASSERT_TRUE(worker->ping().ok());
    EXPECT_TRUE(acknowledged("s").empty());
    EXPECT_TRUE(acknowledged("b").empty());
    EXPECT_TRUE(group_acknowledged().empty());
    EXPECT_EQ(pending_count(broker), 1u);
  }
  ASSERT_TRUE(worker->ack("s", "j/x", 1).ok());
  ASSERT_TRUE(worker->ack("b", "j/y", 1).ok());  // its filter is j/x
  ASSERT_TRUE(worker->ping().ok());
  EXPECT_EQ(acknowledged("s"), (topics::TopicSequences{{"j/x", 1}}));
  EXPECT_TRUE(acknowledged("b").empty());
  EXPECT_EQ(group_acknowledged(), (topics::TopicSequences{{"j/x", 1}}));
  EXPECT_EQ(pending_count(broker), 0u);
}

}  // namespace
}  // namespace zolt::broker::test
