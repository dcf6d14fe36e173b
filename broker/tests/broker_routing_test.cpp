// Subscribe, publish, fan-out, shared delivery and UDP over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "broker_test_support.h"
#include "protocol/protocol.h"
#include "support/event_sink.h"

namespace zolt::broker::test {
namespace {

using protocol::RecordType;
using zolt::test::ScopedEventSink;
using zolt::test::ZoltClient;

// Starts a broker per test, logs principals in over loopback sockets and checks who receives which
// message, with which sequence, replay flag and subscription id. Live delivery is tested by
// subscribing before the publish, replay by subscribing after it; expect_message and
// expect_nothing read the outcome from the client's connection. Where a refusal or drop shows only
// in the log, an event sink is created before the broker and read afterwards. The two filter lists
// of a principal are publish first, subscribe second, so this one may publish anywhere and
// subscribe nowhere.
const Principal kPub{"pub", "p", "pub-password", {"#"}, {}};
const Principal kSub{"sub", "s", "sub-password", {}, {"#"}};
// Covered in both directions, so this principal can receive its own publishes under "a/#".
const Principal kBoth{"both", "b", "both-password", {"a/#"}, {"a/#"}};

// An empty payload argument means the payload is not compared. A failed ASSERT leaves only this
// helper, so the calling test runs on with its next step.
void expect_message(ZoltClient& c, const std::string& sub, const std::string& topic,
                    std::uint64_t seq, bool replay, const std::string& payload = "") {
  auto m = c.expect(RecordType::Message);
  ASSERT_TRUE(m.ok()) << m.error().joined();
  EXPECT_EQ(m->header["subscriptionId"], sub);
  EXPECT_EQ(m->header["topic"], topic);
  EXPECT_EQ(m->header["topicSequence"], seq);
  EXPECT_EQ(m->header["replay"], replay);
  if (!payload.empty()) {
    EXPECT_EQ(m->payload, payload);
  }
}

// Any record at all fails the check, not just a Message. Silence is judged over 300 ms, so each
// passing call costs that long. The record is dereferenced only when the check fails, which is
// when there is one.
void expect_nothing(ZoltClient& c) {
  auto r = c.receive(std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok()) << "unexpected " << protocol::record_type_name(r->record_type) << " "
                       << r->header.dump();
}

// A publisher that also subscribes gets its PubAck first and its own copy second. The other
// session holds two overlapping filters and gets one copy for each that matches.
TEST(BrokerRouting, PubAckBeforeMessageAndWildcards) {
  Broker broker(Mode::kAesOnly, {kPub, kSub, kBoth});
  auto both = broker.login(kBoth);
  auto sub = broker.login(kSub);
  auto pub = broker.login(kPub);
  ASSERT_TRUE(both && sub && pub);
  ASSERT_TRUE(both->subscribe({.filter = "a/#", .subscription_id = "own"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "a/+", .subscription_id = "plus"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "a/#", .subscription_id = "hash"}).ok());

  ASSERT_TRUE(both->send(RecordType::Publish,
                         {{"requestId", "r1"}, {"topic", "a/b"}, {"metadata", "m"}}, "hello")
                  .ok());
  // receive() takes whatever comes next, so a Message that overtook the PubAck would fail the type
  // check below.
  auto ack = both->receive();
  ASSERT_TRUE(ack.ok());
  ASSERT_EQ(ack->record_type, RecordType::PubAck);
  EXPECT_EQ(ack->header["topicSequence"], 1);
  EXPECT_EQ(ack->header["duplicate"], false);
  // The publish names no publisher session, and the connection id stands in for it.
  EXPECT_EQ(ack->header["publisherSessionId"], both->connection_id());
  auto own = both->expect(RecordType::Message);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->header["metadata"], "m");
  EXPECT_EQ(own->header["publisher"]["clientId"], "both");
  EXPECT_EQ(own->payload, "hello");
  EXPECT_TRUE(own->encrypted);

  // The order of the two copies is not fixed, so the ids are collected in a set. Two copies for
  // the same subscription would leave one entry and fail the comparison.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto m = sub->expect(RecordType::Message);
    ASSERT_TRUE(m.ok());
    ids.insert(m->header["subscriptionId"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"plus", "hash"}));

  // Sequences count per topic: "a/b/c" and "a" both start at 1 although "a/b" has already used 1.
  ASSERT_TRUE(pub->publish("a/b/c", "deep").ok());
  expect_message(*sub, "hash", "a/b/c", 1, false, "deep");  // "+" matches one level only
  ASSERT_TRUE(pub->publish("a", "top").ok());
  expect_message(*sub, "hash", "a", 1, false, "top");  // "a/#" matches "a" itself
  expect_nothing(*sub);
}

// All requests run on one session, so the successes after the loop also prove that no refusal
// closed it.
TEST(BrokerRouting, EveryErrorCodeLeavesTheSessionOpen) {
  // The trailing 4 is the payload limit in bytes: "12345" is refused and "1234" passes.
  Principal limited{"lim", "l", "limited-password", {"a/#"}, {"a/#", "g/#"}, {}, 4};
  // "a/#" is granted both as broadcast and as shared in group "g", while "g/#" has one shared
  // grant, in group "w". The delivery mode cases below rest on this difference.
  limited.grants = {{"a/#", "broadcast", ""}, {"a/#", "shared", "g"}, {"g/#", "shared", "w"}};
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {limited});
  auto c = broker.login(limited);
  ASSERT_TRUE(c);
  struct Case {
    std::function<Result<Json>()> request;
    std::string error;
  };
  // Publishing outside the filters, to a wildcard or over the payload limit gives the same code,
  // so a client cannot tell the three apart. Asking for "a/#" without a group is ambiguous because
  // that exact filter has two grants; the narrower "a/x" is accepted as broadcast further down.
  // Group "h" has no grant at all.
  const std::vector<Case> cases = {
      {[&] { return c->publish("b/x", "1"); }, "Publish refused: publish_not_authorized"},
      {[&] { return c->publish("a/+", "1"); }, "Publish refused: publish_not_authorized"},
      {[&] { return c->publish("a/x", "12345"); }, "Publish refused: publish_not_authorized"},
      {[&] { return c->subscribe({.filter = "b/#"}); },
       "Subscribe refused: subscribe_not_authorized"},
      {[&] { return c->subscribe({.filter = "a//b"}); },
       "Subscribe refused: subscribe_not_authorized"},
      {[&] { return c->subscribe({.filter = "a/x", .worker_id = ""}); },
       "Subscribe refused: invalid_worker_id"},
      {[&] { return c->subscribe({.filter = "a/x", .worker_id = std::string(129, 'w')}); },
       "Subscribe refused: invalid_worker_id"},
      {[&] { return c->subscribe({.filter = "a/x", .worker_id = "a\tb"}); },
       "Subscribe refused: invalid_worker_id"},
      {[&] { return c->subscribe({.filter = "a/#"}); },
       "Subscribe refused: subscription_delivery_mode_ambiguous"},
      {[&] { return c->subscribe({.filter = "a/x", .share_group = "h"}); },
       "Subscribe refused: subscription_delivery_not_authorized"},
  };
  for (const auto& k : cases) {
    auto r = k.request();
    ASSERT_FALSE(r.ok()) << k.error;
    EXPECT_EQ(r.error().message(), k.error);
  }
  EXPECT_TRUE(sink->first("ZOLT subscription rejected by ACL"));
  // The event lists the whole set of subscribe filters as JSON text, not just the filter that was
  // asked for.
  EXPECT_EQ(sink->first("ZOLT subscription rejected by ACL")->field("allowed_subscribe_filters"),
            "[\"a/#\", \"g/#\"]");
  EXPECT_TRUE(c->publish("a/x", "1234").ok());  // exactly at the payload limit
  // 128 characters is the longest worker id accepted; the 129 in the cases above is one too many.
  auto broadcast = c->subscribe({.filter = "a/x", .worker_id = std::string(128, 'w')});
  ASSERT_TRUE(broadcast.ok());
  EXPECT_EQ(broadcast.value()["deliveryMode"], "broadcast");
  // Naming the group settles the ambiguity that refused the same filter in the cases above.
  auto shared = c->subscribe({.filter = "a/#", .subscription_id = "g", .share_group = "g"});
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value()["deliveryMode"], "shared");
  auto exact = c->subscribe({.filter = "g/#", .subscription_id = "w"});
  ASSERT_TRUE(exact.ok());  // a single exact shared grant makes it shared without a group
  EXPECT_EQ(exact.value()["shareGroup"], "w");
  EXPECT_TRUE(c->ping().ok());
}

// A publisher that repeats a session id and sequence gets a second PubAck but causes no second
// delivery.
TEST(BrokerRouting, DuplicatePublisherSequenceIsAcknowledgedAndDeliveredOnce) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto sub = broker.login(kSub);
  auto pub = broker.login(kPub);
  ASSERT_TRUE(sub && pub);
  ASSERT_TRUE(sub->subscribe({.filter = "t"}).ok());
  // The pair "ps" and 9 identifies the publish, and both calls send it unchanged.
  zolt::test::PublishOptions once{.publisher_session_id = "ps", .publisher_sequence = 9};
  auto first = pub->publish("t", "x", once);
  auto second = pub->publish("t", "x", once);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value()["duplicate"], false);
  EXPECT_EQ(second.value()["duplicate"], true);
  // The repeat is answered with the sequence given the first time; no new one is used up.
  EXPECT_EQ(second.value()["topicSequence"], first.value()["topicSequence"]);
  EXPECT_EQ(second.value()["publisherSessionId"], "ps");
  // The subscribe call sets no id, and "sub-1" is the one it then carries.
  expect_message(*sub, "sub-1", "t", 1, false);
  expect_nothing(*sub);
}

// With three records kept per topic, a subscriber that falls behind the trimmed history is told
// the range that is left.
TEST(BrokerRouting, ReplayWithGapAfterTrimsAndLiveGap) {
  Broker broker(Mode::kPlain, {kPub, kSub},
                [](config::BrokerConfig& c) { c.topic_defaults.max_messages = 3; });
  auto pub = broker.login(kPub);
  auto live = broker.login(kSub);
  ASSERT_TRUE(pub && live);
  ASSERT_TRUE(live->subscribe({.filter = "t", .subscription_id = "live"}).ok());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(pub->publish("t", std::to_string(i)).ok());
  // The messages are read but not acknowledged, so the subscriber's position stays before sequence
  // 1.
  for (int i = 1; i <= 4; ++i) expect_message(*live, "live", "t", i, false);
  auto gap = live->expect(RecordType::Gap);  // sequence 1 was trimmed before it was acknowledged
  ASSERT_TRUE(gap.ok()) << gap.error().joined();
  // Four publishes with room for three leave sequences 2 to 4.
  EXPECT_EQ(gap->header["earliestSequence"], 2);
  EXPECT_EQ(gap->header["latestSequence"], 4);
  // The fifth publish pushes out sequence 2, so the late subscriber below finds 3 to 5.
  ASSERT_TRUE(pub->publish("t", "5").ok());

  auto late = broker.login(kSub);
  ASSERT_TRUE(late);
  auto ack = late->subscribe({.filter = "t", .subscription_id = "r", .from = "earliest"});
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack.value()["from"], "earliest");
  // Even "earliest" reports a gap here, because sequences 1 and 2 are gone and the replay starts
  // at 3.
  gap = late->expect(RecordType::Gap);
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(gap->header["earliestSequence"], 3);
  EXPECT_EQ(gap->header["latestSequence"], 5);
  for (int i = 3; i <= 5; ++i) expect_message(*late, "r", "t", i, true, std::to_string(i));
}

// The position belongs to the worker, not to the connection or the subscription id: the second
// session uses id "y" but the same filter and worker id "w1".
TEST(BrokerRouting, ResumeAfterMsgAckOnANewConnection) {
  Broker broker(Mode::kAesOnly, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "r/#", .subscription_id = "x", .worker_id = "w1"}).ok());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pub->publish("r/a", std::to_string(i)).ok());
  for (int i = 1; i <= 3; ++i) expect_message(*sub, "x", "r/a", i, false);
  ASSERT_TRUE(sub->ack("x", "r/a", 2).ok());
  ASSERT_TRUE(sub->ack("x", "r/a", 1).ok());  // a lower sequence never moves the position back
  // MsgAck has no answer. The Pong shows that both were read before the connection goes away.
  ASSERT_TRUE(sub->ping().ok());
  sub->disconnect();
  // Waiting until only the publisher is left ensures that message 4 is published with no
  // subscriber connected.
  ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  ASSERT_TRUE(pub->publish("r/a", "4").ok());

  auto again = broker.login(kSub);
  ASSERT_TRUE(again);
  ASSERT_TRUE(
      again
          ->subscribe(
              {.filter = "r/#", .subscription_id = "y", .from = "resume", .worker_id = "w1"})
          .ok());
  // The highest acknowledged sequence is 2, so resuming starts at 3. Message 3 was delivered once
  // before and 4 never was, yet both count as replay.
  expect_message(*again, "y", "r/a", 3, true);
  expect_message(*again, "y", "r/a", 4, true);
  expect_nothing(*again);
}

// A replay larger than the subscriber's queue must neither lose records nor end the session.
TEST(BrokerRouting, ReplayLongerThanTheQueueIsDeliveredWhole) {
  Broker broker(Mode::kAesOnly, {kPub, kSub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  // 500 records of 16 KiB: about twice the subscriber's 4 MiB budget.
  const std::string payload(16384, 'r');
  // 20 batches of 25 make the 500 records. Reading the PubAcks after each flush keeps at most 25
  // publishes unanswered.
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 1; i <= 25; ++i)
      ASSERT_TRUE(
          pub->queue(RecordType::Publish, ZoltClient::publish_header("big", "", {}), payload).ok());
    ASSERT_TRUE(pub->flush().ok());
    for (int i = 1; i <= 25; ++i) ASSERT_TRUE(pub->expect(RecordType::PubAck).ok());
  }
  // The subscriber logs in only after the last PubAck, so everything it gets comes from the kept
  // history.
  auto sub = broker.login(kSub);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->subscribe({.filter = "big", .from = "earliest"}).ok());
  for (int i = 1; i <= 500; ++i) {
    auto m = sub->expect(RecordType::Message);
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().joined();
    // An exact match on each step catches a lost, repeated or reordered record at the first place
    // it occurs.
    ASSERT_EQ(m->header["topicSequence"], i);
  }
  EXPECT_TRUE(sub->ping().ok());
}

// A share group delivers each message to one member, in turn, and passes an unacknowledged one on
// when its holder leaves.
TEST(BrokerRouting, ShareGroupRotatesAndHandsOverOnDisconnect) {
  Principal worker{"wk", "w", "worker-password", {}, {"jobs/#"}, {{"jobs/#", "shared", "g"}}};
  Broker broker(Mode::kPlain, {kPub, worker});
  auto pub = broker.login(kPub);
  std::vector<std::unique_ptr<ZoltClient>> workers;
  // Every worker logs in as the same principal; the subscription ids "w0" to "w2" tell them apart.
  for (int i = 0; i < 3; ++i) {
    workers.push_back(broker.login(worker));
    ASSERT_TRUE(workers.back());
    ASSERT_TRUE(workers.back()
                    ->subscribe({.filter = "jobs/#",
                                 .subscription_id = "w" + std::to_string(i),
                                 .share_group = "g"})
                    .ok());
  }
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(pub->publish("jobs/a", std::to_string(i)).ok());
  // Each worker gets two of the six, in turn: messages i and i + 3 go to the same worker.
  std::vector<std::vector<std::uint64_t>> got(3);
  for (int w = 0; w < 3; ++w) {
    for (int k = 0; k < 2; ++k) {
      auto m = workers[w]->expect(RecordType::Message);
      ASSERT_TRUE(m.ok()) << m.error().joined();
      got[w].push_back(m->header["topicSequence"].get<std::uint64_t>());
    }
    // Which worker comes first is not assumed; only the distance of three between its two messages
    // is checked.
    EXPECT_EQ(got[w][1], got[w][0] + 3);
    expect_nothing(*workers[w]);
  }
  // Everyone acknowledges except the worker that holds message 6; it disconnects.
  int holder = -1;
  for (int w = 0; w < 3; ++w) {
    for (auto seq : got[w]) {
      if (seq == 6)
        holder = w;
      else
        ASSERT_TRUE(workers[w]->ack("w" + std::to_string(w), "jobs/a", seq).ok());
    }
  }
  ASSERT_GE(holder, 0);
  // The Pongs show that the five acknowledgements were read; without them the pending count below
  // could still be higher than one.
  for (int w = 0; w < 3; ++w) ASSERT_TRUE(workers[w]->ping().ok());
  {
    // The map is read under its lock, and the block ends before the disconnect so the lock is not
    // held while the broker reacts to it.
    const PendingLock lock(broker.state());
    EXPECT_EQ(broker.state().pending_deliveries.size(), 1u);
  }
  workers[holder]->disconnect();
  // Either of the two remaining workers may take over message 6. Both are asked and the deliveries
  // are counted, so a copy to each would fail as surely as none.
  int taken = 0;
  for (int w = 0; w < 3; ++w) {
    if (w == holder) continue;
    auto m = workers[w]->receive(std::chrono::milliseconds(1000));
    if (m.ok()) {
      ++taken;
      EXPECT_EQ(m->header["topicSequence"], 6);
      // Handing a message to another worker is not marked as a replay.
      EXPECT_EQ(m->header["replay"], false);
      EXPECT_EQ(m->header["subscriptionId"], "w" + std::to_string(w));
    }
  }
  EXPECT_EQ(taken, 1);
}

// Changing a principal takes effect on sessions that are already open, without a new login or
// subscribe.
TEST(BrokerRouting, DisabledOrNarrowedPrincipalStopsReceiving) {
  Principal watcher{"wat", "w", "watcher-password", {}, {"a/#", "b/#"}};
  Broker broker(Mode::kAesOnly, {kPub, watcher});
  auto pub = broker.login(kPub);
  auto sub = broker.login(watcher);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "a/#", .subscription_id = "a"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "b/#", .subscription_id = "b"}).ok());
  ASSERT_TRUE(pub->publish("a/1", "x").ok());
  expect_message(*sub, "a", "a/1", 1, false);

  // Narrowed: "b/#" is no longer covered.
  auth::PrincipalUpdate narrowed{
      "wat",        "w", "client", true,
      std::nullopt, {},  {"a/#"},  auth::default_broadcast_grants({"a/#"})};
  ASSERT_TRUE(broker.update_principal(narrowed).ok());
  // "b/1" is published before "a/1", so by the time the second message on "a/1" arrives the
  // dropped one has had its turn.
  ASSERT_TRUE(pub->publish("b/1", "x").ok());
  ASSERT_TRUE(pub->publish("a/1", "y").ok());
  expect_message(*sub, "a", "a/1", 2, false);
  expect_nothing(*sub);

  // Disabled: nothing at all.
  narrowed.enabled = false;
  ASSERT_TRUE(broker.update_principal(narrowed).ok());
  // The publisher is a different principal and still gets its PubAck; only delivery to the
  // disabled one stops.
  ASSERT_TRUE(pub->publish("a/1", "z").ok());
  expect_nothing(*sub);
}

// A publish over UDP is routed to TCP subscribers but is neither acknowledged nor kept.
TEST(BrokerRouting, UdpPublishReachesATcpSubscriber) {
  for (Mode mode : {Mode::kPlain, Mode::kAesOnly}) {
    Broker broker(mode, {kPub, kSub});
    auto sub = broker.login(kSub);
    auto pub = broker.login(kPub);
    ASSERT_TRUE(sub && pub);
    ASSERT_TRUE(sub->subscribe({.filter = "u/#"}).ok());
    // The UDP client is opened from a logged-in TCP client and shares its association token, as
    // the bind reply confirms.
    auto udp = zolt::test::UdpClient::open(*pub, "127.0.0.1", broker.udp_port());
    ASSERT_TRUE(udp.ok()) << udp.error().joined();
    ASSERT_TRUE((*udp)->publish("u/x", "best-effort").ok());
    // Sequence 0 sets it apart from kept messages, whose sequences start at 1.
    expect_message(*sub, "sub-1", "u/x", 0, false, "best-effort");
    expect_nothing(*pub);  // no PubAck over UDP
    // The publish above went through without a bind. Ping needs one, as the "UDP not bound" case
    // in the next test shows.
    auto bound = (*udp)->bind();
    ASSERT_TRUE(bound.ok()) << bound.error().joined();
    EXPECT_EQ(bound.value()["udpAssociationToken"], pub->udp_association_token());
    EXPECT_TRUE((*udp)->ping().ok());
    // Not retained: a replay does not show it.
    auto late = broker.login(kSub);
    ASSERT_TRUE(late->subscribe({.filter = "u/#", .from = "earliest"}).ok());
    expect_nothing(*late);
  }
}

// Each bad datagram is dropped with its own reason in the log, and the rightful client can still
// bind and ping.
TEST(BrokerRouting, BadDatagramsAreDroppedAndTheListenerKeepsServing) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kAesOnly, {kPub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  const std::string token = pub->udp_association_token();
  auto udp = zolt::test::UdpClient::open(*pub, "127.0.0.1", broker.udp_port());
  ASSERT_TRUE(udp.ok());
  // Carries a token the broker never issued and no key.
  auto stranger = zolt::test::UdpClient::open("127.0.0.1", broker.udp_port(), "not-a-token",
                                              std::nullopt, std::chrono::milliseconds(300));
  ASSERT_TRUE(stranger.ok());
  // Carries the right token but no key, although the TCP session is encrypted.
  auto plain = zolt::test::UdpClient::open("127.0.0.1", broker.udp_port(), token, std::nullopt,
                                           std::chrono::milliseconds(300));
  ASSERT_TRUE(plain.ok());
  // Passing no key leaves the record unsealed, so the token can be read without a session key.
  auto plain_ping = [](const std::string& t) {
    return protocol::encode_record(protocol::kDatagramMagic, RecordType::Ping,
                                   {{"udpAssociationToken", t}}, "", nullptr, 1024, 65536)
        .value();
  };
  struct Case {
    std::function<Status()> send;
    std::string error;
  };
  // The third datagram is 10 bytes, one short of the 11-byte prefix. The Subscribe is refused for
  // its type although the client is not bound either, so the type is checked before the binding.
  // The last case depends on no bind having happened yet.
  const std::vector<Case> cases = {
      {[&] { return (*stranger)->send_raw("Z"); }, "invalid UDP magic"},
      {[&] { return (*stranger)->send_raw("ZQ" + plain_ping(token).substr(2)); },
       "invalid UDP magic"},
      {[&] { return (*stranger)->send_raw(std::string("ZU\x01\x08\x00\x00\x00\x00\x00\x00", 10)); },
       "invalid ZOLT encrypted record"},
      {[&] { return (*stranger)->send_raw(plain_ping("")); }, "missing udpAssociationToken"},
      {[&] { return (*stranger)->send(RecordType::Ping, Json::object()); },
       "unknown UDP association"},
      {[&] { return (*plain)->send_raw(plain_ping(token)); },
       "UDP encryption mode does not match the TCP session"},
      {[&] { return (*udp)->send(RecordType::Subscribe, Json::object()); },
       "unexpected UDP record"},
      {[&] { return (*udp)->send(RecordType::Ping, Json::object()); }, "UDP not bound"},
  };
  for (const auto& c : cases) {
    // Without clearing, the wait below could return the event of the case before.
    sink->clear();
    ASSERT_TRUE(c.send().ok());
    auto dropped = sink->wait_for("dropped ZOLT UDP datagram", std::chrono::milliseconds(2000));
    ASSERT_TRUE(dropped) << c.error;
    EXPECT_EQ(dropped->field("error"), c.error);
  }
  ASSERT_TRUE((*udp)->bind().ok());
  sink->clear();
  // The association is now tied to the first client's source address. The token is right, but the
  // datagram comes from another socket.
  ASSERT_TRUE((*plain)->send(RecordType::UdpBind, Json::object()).ok());  // another source
  auto mismatch = sink->wait_for("dropped ZOLT UDP datagram", std::chrono::milliseconds(2000));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->field("error"), "UDP source mismatch");
  auto pong = (*udp)->ping();
  ASSERT_TRUE(pong.ok()) << pong.error().joined();
  EXPECT_TRUE(pong.value().contains("timestamp"));
}

// A routed header combines the publisher's metadata with the subscriber's id, so it can be too
// long for one subscriber and fit for another.
TEST(BrokerRouting, OversizedRoutedHeaderSkipsOnlyThatSubscriber) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto small = broker.login(kSub);
  auto big = broker.login(kSub);
  ASSERT_TRUE(pub && small && big);
  ASSERT_TRUE(small->subscribe({.filter = "h", .subscription_id = "s"}).ok());
  ASSERT_TRUE(
      big->subscribe({.filter = "h", .subscription_id = std::string(700, 'x'), .worker_id = "w"})
          .ok());
  // Neither part is too long alone: the 700-character id passed in the subscribe and 400
  // characters of metadata pass in the publish. Together they make at least 1100 bytes, over the
  // 1024-byte header limit.
  zolt::test::PublishOptions meta{.metadata = Json(std::string(400, 'm'))};
  ASSERT_TRUE(pub->publish("h", "1", meta).ok());
  expect_message(*small, "s", "h", 1, false);
  // The skip is awaited first, so the silence checked next comes after the broker has dealt with
  // the big subscriber.
  EXPECT_TRUE(sink->wait_for("ZOLT routed record skipped because its header exceeds the limit"));
  expect_nothing(*big);
  EXPECT_TRUE(big->ping().ok());
}

}  // namespace
}  // namespace zolt::broker::test
