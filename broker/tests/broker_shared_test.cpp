// Shared delivery over 127.0.0.1: rotation among the workers of a group, pending deliveries
// settled by MsgAck, handed to another worker when a worker leaves, and kept for resume when
// no worker is left.
#include <gtest/gtest.h>

#include <set>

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
    std::lock_guard lock(broker.state().pending_mutex);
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

}  // namespace
}  // namespace zolt::broker::test
