// Subscribe and publish over 127.0.0.1: acknowledgement order, wildcard routing, refusals that
// leave the session open, de-duplication, trims and Gaps, resume, long replays and policy changes
// reaching live subscriptions.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <barrier>
#include <future>
#include <latch>
#include <thread>

#include "broker_pubsub_helpers.h"
#include "support/event_sink.h"

namespace zolt::broker::test {
namespace {

using zolt::test::PublishOptions;
using zolt::test::ScopedEventSink;
using zolt::test::SubscribeOptions;

const Principal kPub{"cp", "pub", "pub-password", {"#"}, {"#"}};
const Principal kSub{"cs", "sub", "sub-password", {}, {"#"}};

TEST(BrokerPublish, PubAckPrecedesTheMessageAndWildcardsRoute) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(pub->subscribe({.filter = "a/#", .subscription_id = "own"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "a/+/c", .subscription_id = "plus"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "a/#", .subscription_id = "hash"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "b/#", .subscription_id = "other"}).ok());

  // Sent by hand so that the order of what comes back is visible.
  ASSERT_TRUE(pub->send(RecordType::Publish,
                        {{"requestId", "r1"}, {"topic", "a/x/c"}, {"metadata", "m"}}, "hello")
                  .ok());
  auto first = pub->receive();
  ASSERT_TRUE(first.ok()) << first.error().joined();
  ASSERT_EQ(first->record_type, RecordType::PubAck) << first->header.dump();
  EXPECT_EQ(first->header["requestId"], "r1");
  EXPECT_EQ(first->header["topic"], "a/x/c");
  EXPECT_EQ(first->header["topicSequence"], 1);
  EXPECT_EQ(first->header["duplicate"], false);
  EXPECT_EQ(first->header["publisherSequence"], 0);
  EXPECT_EQ(first->header["publisherSessionId"], pub->connection_id());
  Record own = next_message(*pub);
  EXPECT_EQ(own.header["subscriptionId"], "own");

  std::map<std::string, Record> got;
  for (int i = 0; i < 2; ++i) {
    Record m = next_message(*sub);
    got[m.header.value("subscriptionId", "")] = m;
  }
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [id, m] : got) {
    EXPECT_TRUE(id == "plus" || id == "hash") << id;
    EXPECT_EQ(m.header["topic"], "a/x/c");
    EXPECT_EQ(m.header["topicSequence"], 1);
    EXPECT_EQ(m.header["replay"], false);
    EXPECT_EQ(m.header["publisher"], Json({{"clientId", "cp"}}));
    EXPECT_EQ(m.header["metadata"], "m");
    EXPECT_GT(m.header["receivedAt"].get<std::uint64_t>(), 1600000000000u);
    EXPECT_EQ(m.payload, "hello");
  }

  // `+` spans exactly one level, `#` any number.
  ASSERT_TRUE(pub->publish("a/x/y/c", "deep").ok());
  Record deep = next_message(*sub);
  EXPECT_EQ(deep.header["subscriptionId"], "hash");
  EXPECT_EQ(deep.header["topicSequence"], 1);  // numbered per topic
  EXPECT_TRUE(quiet(*sub));
}

// A window of Publishes in one write is more than the broker handles before it sends what they
// gathered: the PubAcks still come in request order, each of the publisher's own Messages after
// its PubAck, and the other subscriber gets every message once, in sequence order.
TEST(BrokerPublish, AWindowInOneWriteIsAnsweredInOrderAndDeliveredOnce) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(pub->subscribe({.filter = "w/#", .subscription_id = "own"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "w/#", .subscription_id = "far"}).ok());
  constexpr int kWindow = 100;
  std::string window;
  for (int i = 1; i <= kWindow; ++i) {
    auto bytes = protocol::encode_record(protocol::kStreamMagic, RecordType::Publish,
                                         {{"requestId", "r" + std::to_string(i)}, {"topic", "w/t"}},
                                         "p" + std::to_string(i), nullptr, 1024, 65536);
    ASSERT_TRUE(bytes.ok());
    window += *bytes;
  }
  ASSERT_TRUE(pub->send_raw(window).ok());
  int acked = 0;
  int own = 0;
  while (own < kWindow) {
    auto record = pub->receive();
    ASSERT_TRUE(record.ok()) << record.error().joined();
    if (record->record_type == RecordType::PubAck) {
      ++acked;
      EXPECT_EQ(record->header["requestId"], "r" + std::to_string(acked));
      EXPECT_EQ(record->header["topicSequence"], acked);
      continue;
    }
    ASSERT_EQ(record->record_type, RecordType::Message) << record->header.dump();
    ++own;
    EXPECT_EQ(record->header["topicSequence"], own);
    EXPECT_LE(own, acked);
  }
  EXPECT_EQ(acked, kWindow);
  for (int i = 1; i <= kWindow; ++i) {
    Record m = next_message(*sub);
    EXPECT_EQ(m.header["topicSequence"], i);
    EXPECT_EQ(m.payload, "p" + std::to_string(i));
  }
  EXPECT_TRUE(quiet(*sub));
  EXPECT_TRUE(quiet(*pub));
}

TEST(BrokerPublish, MetadataIsDeliveredUnchanged) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "m"}).ok());
  struct Case {
    std::optional<Json> sent;
    Json delivered;
  };
  const Case cases[] = {{std::nullopt, Json::object()},
                        {Json(nullptr), Json(nullptr)},
                        {Json("text"), Json("text")},
                        {Json::array({1, "two", false}), Json::array({1, "two", false})},
                        {Json{{"k", {{"nested", 1.5}}}}, Json{{"k", {{"nested", 1.5}}}}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pub->publish("m", "", {.metadata = c.sent}).ok());
    EXPECT_EQ(next_message(*sub).header["metadata"], c.delivered)
        << (c.sent ? c.sent->dump() : "absent");
  }
}

// Every refusal of a Subscribe or a Publish is an Error record; the session serves on.
TEST(BrokerPublish, EveryErrorCodeLeavesTheSessionOpen) {
  ScopedEventSink sink(events::Level::kWarn);
  const Principal p{"ce",    "errs",  "errs-password",
                    {"a/#"}, {"a/#"}, {{"a/#", "broadcast", ""}, {"a/#", "shared", "g"}},
                    8};
  Broker broker(Mode::kPlain, {p});
  auto client = broker.login(p);
  ASSERT_TRUE(client);

  struct SubCase {
    SubscribeOptions options;
    const char* code;  // nullptr: accepted
  };
  const std::string w128(128, 'w');
  const SubCase subs[] = {
      {{.filter = "b/x"}, "subscribe_not_authorized"},
      {{.filter = "a"}, "subscribe_not_authorized"},  // a/# does not cover its parent
      {{.filter = "a//b"}, "subscribe_not_authorized"},
      {{.filter = "a/b", .worker_id = ""}, "invalid_worker_id"},
      {{.filter = "a/b", .worker_id = w128 + "w"}, "invalid_worker_id"},
      {{.filter = "a/b", .worker_id = "w\tx"}, "invalid_worker_id"},
      {{.filter = "a/b", .worker_id = w128}, nullptr},
      {{.filter = "a/#"}, "subscription_delivery_mode_ambiguous"},
      {{.filter = "a/#", .share_group = ""}, "subscription_delivery_mode_ambiguous"},
      {{.filter = "a/b", .share_group = "h"}, "subscription_delivery_not_authorized"},
      {{.filter = "a/#", .share_group = "g"}, nullptr},
      {{.filter = "a/b"}, nullptr},
  };
  for (const auto& c : subs) {
    auto r = client->subscribe(c.options);
    const std::string label = c.options.filter + " worker " + c.options.worker_id.value_or("-");
    if (!c.code) {
      EXPECT_TRUE(r.ok()) << label << ": " << r.error().joined();
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_NE(r.error().joined().find(std::string("refused: ") + c.code), std::string::npos)
          << label << ": " << r.error().joined();
    }
    ASSERT_TRUE(client->ping().ok()) << label;
  }

  struct PubCase {
    std::string topic;
    std::size_t payload;
    const char* code;
  };
  const PubCase pubs[] = {{"b/x", 1, "publish_not_authorized"},
                          {"a/+", 1, "publish_not_authorized"},
                          {"a/#", 1, "publish_not_authorized"},
                          {"a/x", 9, "publish_not_authorized"},
                          {"a/x", 8, nullptr}};
  for (const auto& c : pubs) {
    auto r = client->publish(c.topic, std::string(c.payload, 'p'));
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << c.topic << ": " << r.error().joined();
      EXPECT_EQ((*r)["topicSequence"], 1);  // refusals retained nothing
    } else {
      ASSERT_FALSE(r.ok()) << c.topic;
      EXPECT_NE(r.error().joined().find(c.code), std::string::npos) << r.error().joined();
    }
    ASSERT_TRUE(client->ping().ok()) << c.topic;
  }

  // A requestId that is not a text is answered with "".
  ASSERT_TRUE(client->send(RecordType::Subscribe, {{"requestId", 7}, {"filter", "z"}}).ok());
  auto error = client->expect(RecordType::Error);
  ASSERT_TRUE(error.ok()) << error.error().joined();
  EXPECT_EQ(error->header, Json({{"requestId", ""}, {"code", "subscribe_not_authorized"}}));

  auto warn = sink->first("ZOLT subscription rejected by ACL");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("requested_filter"), "b/x");
  EXPECT_EQ(warn->field("client_id"), "ce");
  EXPECT_EQ(warn->field("username"), "errs");
  EXPECT_EQ(warn->field("allowed_subscribe_filters"), "[\"a/#\"]");
  EXPECT_EQ(broker.session_count(), 1u);
}

TEST(BrokerPublish, SubAckReportsTheChosenGrant) {
  const Principal p{"cg", "grants",     "grants-password",
                    {},   {"a/#", "s"}, {{"a/#", "broadcast", ""}, {"s", "shared", "g"}}};
  Broker broker(Mode::kPlain, {p});
  auto client = broker.login(p);
  ASSERT_TRUE(client);
  auto b = client->subscribe({.filter = "a/b", .subscription_id = "b", .worker_id = "w1"});
  ASSERT_TRUE(b.ok()) << b.error().joined();
  EXPECT_EQ(*b, Json({{"requestId", (*b)["requestId"]},
                      {"subscriptionId", "b"},
                      {"filter", "a/b"},
                      {"from", "latest"},
                      {"workerID", "w1"},
                      {"deliveryMode", "broadcast"},
                      {"shareGroup", ""}}));
  // A single exact shared grant makes the subscription shared although no group was asked.
  auto s = client->subscribe({.filter = "s", .subscription_id = "s", .from = "resume"});
  ASSERT_TRUE(s.ok()) << s.error().joined();
  EXPECT_EQ((*s)["deliveryMode"], "shared");
  EXPECT_EQ((*s)["shareGroup"], "g");
  EXPECT_EQ((*s)["from"], "resume");
  EXPECT_EQ((*s)["workerID"], "s");  // no worker id: the subscription id

  // A number as workerID makes the worker id the subscription id, even beside a subscriberId.
  ASSERT_TRUE(client
                  ->send(RecordType::Subscribe, {{"requestId", "n"},
                                                 {"filter", "a/c"},
                                                 {"subscriptionId", "n1"},
                                                 {"workerID", 7},
                                                 {"subscriberId", "other"}})
                  .ok());
  auto n = client->expect(RecordType::SubAck);
  ASSERT_TRUE(n.ok()) << n.error().joined();
  EXPECT_EQ(n->header["workerID"], "n1");
}

TEST(BrokerPublish, DuplicatePublisherSequenceIsAcknowledgedOnceAndDeliveredOnce) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "a/#"}).ok());
  const PublishOptions seq5{.publisher_session_id = "ps", .publisher_sequence = 5};

  auto first = pub->publish("a/x", "one", seq5);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ((*first)["duplicate"], false);
  EXPECT_EQ((*first)["topicSequence"], 1);
  EXPECT_EQ((*first)["publisherSessionId"], "ps");
  EXPECT_EQ((*first)["publisherSequence"], 5);
  EXPECT_EQ(seq_of(next_message(*sub)), 1u);

  auto again = pub->publish("a/x", "one again", seq5);
  ASSERT_TRUE(again.ok()) << again.error().joined();
  EXPECT_EQ((*again)["duplicate"], true);
  EXPECT_EQ((*again)["topicSequence"], 1);
  EXPECT_EQ((*again)["topic"], "a/x");
  EXPECT_TRUE(quiet(*sub));

  // The same sequence in another numbering context, and no sequence at all, are new each time.
  auto other = pub->publish("a/x", "two", {.publisher_session_id = "ps2", .publisher_sequence = 5});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["duplicate"], false);
  EXPECT_EQ((*other)["topicSequence"], 2);
  for (std::uint64_t expected : {3u, 4u}) {
    auto plain = pub->publish("a/x", "same");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)["duplicate"], false);
    EXPECT_EQ((*plain)["topicSequence"], expected);
  }
  for (std::uint64_t expected : {2u, 3u, 4u}) EXPECT_EQ(seq_of(next_message(*sub)), expected);
  EXPECT_TRUE(quiet(*sub));
}

TEST(BrokerPublish, TrimsSendGapsToLaggingSubscriptions) {
  Broker broker(Mode::kPlain, {kPub, kSub}, [](config::BrokerConfig& c) {
    c.topic_defaults.max_messages = 3;
    c.topic_defaults.max_bytes = 10;
  });
  auto pub = broker.login(kPub);
  auto lag = broker.login(kSub);
  auto keen = broker.login(kSub);
  ASSERT_TRUE(pub && lag && keen);
  ASSERT_TRUE(lag->subscribe({.filter = "t/#", .subscription_id = "lag"}).ok());
  ASSERT_TRUE(keen->subscribe({.filter = "t/#", .subscription_id = "keen"}).ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pub->publish("t/x", "p").ok());
    EXPECT_EQ(seq_of(next_message(*lag)), static_cast<std::uint64_t>(i));
    Record m = next_message(*keen);
    ASSERT_TRUE(keen->ack("keen", "t/x", seq_of(m)).ok());
  }
  ASSERT_TRUE(keen->ping().ok());  // the acknowledgements are in

  // The 4th trims sequence 1: Message 4, then Gap (2, 4) for the one that acknowledged nothing.
  ASSERT_TRUE(pub->publish("t/x", "p").ok());
  EXPECT_EQ(seq_of(next_message(*lag)), 4u);
  auto gap = lag->expect(RecordType::Gap);
  ASSERT_TRUE(gap.ok()) << gap.error().joined();
  EXPECT_EQ(gap->header, Json({{"subscriptionId", "lag"},
                               {"topic", "t/x"},
                               {"earliestSequence", 2},
                               {"latestSequence", 4}}));
  EXPECT_EQ(seq_of(next_message(*keen)), 4u);
  EXPECT_TRUE(quiet(*keen));

  // Still behind at the next trim: another Gap.
  ASSERT_TRUE(pub->publish("t/x", "p").ok());
  EXPECT_EQ(seq_of(next_message(*lag)), 5u);
  gap = lag->expect(RecordType::Gap);
  ASSERT_TRUE(gap.ok()) << gap.error().joined();
  EXPECT_EQ(gap->header["earliestSequence"], 3);
  EXPECT_EQ(gap->header["latestSequence"], 5);

  // A payload over the byte limit empties the log: acknowledged and delivered all the same.
  auto big = pub->publish("t/big", std::string(11, 'b'));
  ASSERT_TRUE(big.ok()) << big.error().joined();
  EXPECT_EQ((*big)["topicSequence"], 1);
  Record m = next_message(*lag);
  EXPECT_EQ(m.header["topic"], "t/big");
  EXPECT_EQ(m.payload, std::string(11, 'b'));
  gap = lag->expect(RecordType::Gap);
  ASSERT_TRUE(gap.ok()) << gap.error().joined();
  EXPECT_EQ(gap->header["earliestSequence"], 2);
  EXPECT_EQ(gap->header["latestSequence"], 1);

  // A replay after the trims: the Gaps come first, then what is still retained.
  auto late = broker.login(kSub);
  ASSERT_TRUE(late);
  auto ack = late->subscribe({.filter = "t/#", .subscription_id = "late", .from = "earliest"});
  ASSERT_TRUE(ack.ok()) << ack.error().joined();
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> gaps;
  for (int i = 0; i < 2; ++i) {
    auto g = late->expect(RecordType::Gap);
    ASSERT_TRUE(g.ok()) << g.error().joined();
    gaps[g->header["topic"]] = {g->header["earliestSequence"], g->header["latestSequence"]};
  }
  EXPECT_EQ(gaps["t/x"], std::make_pair(std::uint64_t{3}, std::uint64_t{5}));
  EXPECT_EQ(gaps["t/big"], std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
  for (std::uint64_t expected : {3u, 4u, 5u}) {
    Record r = next_message(*late);
    EXPECT_EQ(seq_of(r), expected);
    EXPECT_EQ(r.header["replay"], true);
    EXPECT_EQ(r.header["subscriptionId"], "late");
  }
  EXPECT_TRUE(quiet(*late));
}

TEST(BrokerPublish, StartingPoints) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pub->publish("s/x", "p").ok());
  auto sub = broker.login(kSub);
  ASSERT_TRUE(sub);
  // "latest" (and no "from") replays nothing; a live publication still arrives.
  ASSERT_TRUE(sub->subscribe({.filter = "s/#", .subscription_id = "l"}).ok());
  EXPECT_TRUE(quiet(*sub));
  // Any other text, "Latest" and "" included, replays every retained message; no Gap from 1.
  for (const char* from : {"earliest", "Latest", "", "resume"}) {
    const std::string id = std::string("r-") + from;
    ASSERT_TRUE(sub->subscribe({.filter = "s/#", .subscription_id = id, .from = from}).ok());
    for (std::uint64_t expected : {1u, 2u, 3u}) {
      Record m = next_message(*sub);
      EXPECT_EQ(seq_of(m), expected) << from;
      EXPECT_EQ(m.header["subscriptionId"], id);
      EXPECT_EQ(m.header["replay"], true);
    }
    ASSERT_TRUE(sub->unsubscribe(id).ok());
  }
  ASSERT_TRUE(pub->publish("s/x", "p").ok());
  Record live = next_message(*sub);
  EXPECT_EQ(live.header["subscriptionId"], "l");
  EXPECT_EQ(seq_of(live), 4u);
  EXPECT_EQ(live.header["replay"], false);
  EXPECT_TRUE(quiet(*sub));
}

TEST(BrokerPublish, ResumeAfterMsgAckOnANewConnection) {
  ScopedEventSink sink(events::Level::kInfo);
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  {
    auto sub = broker.login(kSub);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->subscribe({.filter = "r/#", .subscription_id = "s1", .worker_id = "w1"}).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pub->publish("r/x", "p").ok());
    for (int i = 0; i < 3; ++i) next_message(*sub);
    ASSERT_TRUE(sub->ack("s1", "r/x", 2).ok());
    ASSERT_TRUE(sub->ack("s1", "r/x", 1).ok());  // lower: the position stays at 2
    ASSERT_TRUE(sub->ping().ok());
    sub->disconnect();
    ASSERT_TRUE(sink->wait_for("ZOLT client disconnected"));
  }
  ASSERT_TRUE(pub->publish("r/x", "p").ok());

  auto again = broker.login(kSub);
  ASSERT_TRUE(again);
  // Another worker id has no saved position: everything.
  ASSERT_TRUE(
      again
          ->subscribe(
              {.filter = "r/#", .subscription_id = "o", .from = "resume", .worker_id = "w2"})
          .ok());
  for (std::uint64_t expected : {1u, 2u, 3u, 4u}) EXPECT_EQ(seq_of(next_message(*again)), expected);
  ASSERT_TRUE(again->unsubscribe("o").ok());

  // The same principal, worker id and filter continue after the acknowledged position.
  ASSERT_TRUE(
      again
          ->subscribe(
              {.filter = "r/#", .subscription_id = "s2", .from = "resume", .worker_id = "w1"})
          .ok());
  for (std::uint64_t expected : {3u, 4u}) {
    Record m = next_message(*again);
    EXPECT_EQ(seq_of(m), expected);
    EXPECT_EQ(m.header["subscriptionId"], "s2");
    EXPECT_EQ(m.header["replay"], true);
  }
  EXPECT_TRUE(quiet(*again));
  // The entry was consumed: a second resume replays everything.
  ASSERT_TRUE(
      again
          ->subscribe(
              {.filter = "r/#", .subscription_id = "s3", .from = "resume", .worker_id = "w1"})
          .ok());
  for (std::uint64_t expected : {1u, 2u, 3u, 4u}) EXPECT_EQ(seq_of(next_message(*again)), expected);
}

TEST(BrokerPublish, ResumeWithoutTimeToLiveStartsOver) {
  ScopedEventSink sink(events::Level::kInfo);
  Broker broker(Mode::kPlain, {kPub, kSub},
                [](config::BrokerConfig& c) { c.limits.subscriber_resume_ttl_seconds = 0; });
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "r", .subscription_id = "s1", .worker_id = "w"}).ok());
  ASSERT_TRUE(pub->publish("r", "p").ok());
  ASSERT_TRUE(sub->ack("s1", "r", seq_of(next_message(*sub))).ok());
  ASSERT_TRUE(sub->ping().ok());
  sub->disconnect();
  ASSERT_TRUE(sink->wait_for("ZOLT client disconnected"));
  auto again = broker.login(kSub);
  ASSERT_TRUE(again);
  ASSERT_TRUE(
      again->subscribe({.filter = "r", .subscription_id = "s2", .from = "resume", .worker_id = "w"})
          .ok());
  EXPECT_EQ(seq_of(next_message(*again)), 1u);
}

// A replay far longer than the room in the subscriber's outbound queue waits for the writer
// instead of failing at the first full queue.
TEST(BrokerPublish, ReplayOf500RetainedMessagesIsDeliveredWhole) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  // Large enough that the socket buffers cannot take the whole replay while the client waits.
  const std::string payload(20000, 'x');
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pub->publish("big", payload).ok()) << i;

  auto sub = broker.login(kSub);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(
      sub->send(
             RecordType::Subscribe,
             {{"requestId", "r"}, {"filter", "big"}, {"subscriptionId", "s"}, {"from", "earliest"}})
          .ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the queue fill
  ASSERT_TRUE(sub->expect(RecordType::SubAck).ok());
  for (std::uint64_t expected = 1; expected <= 500; ++expected) {
    auto m = sub->expect(RecordType::Message);
    ASSERT_TRUE(m.ok()) << expected << ": " << m.error().joined();
    ASSERT_EQ(seq_of(*m), expected);
    ASSERT_EQ(m->payload.size(), payload.size());
  }
  auto pong = sub->ping();
  EXPECT_TRUE(pong.ok()) << pong.error().joined();
}

// A subscriber whose principal was changed gets nothing its new rules do not allow, even though
// it sends no Publish or Subscribe of its own.
TEST(BrokerPublish, PolicyChangesReachLiveSubscriptions) {
  const Principal bob{"cb", "bob", "bob-password", {}, {"#"}};
  const Principal dan{"cd", "dan", "dan-password", {}, {"#"}};
  const Principal eve{"cv", "eve", "eve-password", {}, {"a/#"}};
  Broker broker(Mode::kPlain, {kPub, bob, dan, eve});
  auto pub = broker.login(kPub);
  auto b = broker.login(bob);
  auto d = broker.login(dan);
  auto e = broker.login(eve);
  ASSERT_TRUE(pub && b && d && e);
  ASSERT_TRUE(b->subscribe({.filter = "a/#"}).ok());
  ASSERT_TRUE(d->subscribe({.filter = "a/#"}).ok());
  ASSERT_TRUE(e->subscribe({.filter = "a/x", .subscription_id = "exact"}).ok());
  ASSERT_TRUE(e->subscribe({.filter = "a/#", .subscription_id = "wide"}).ok());
  ASSERT_TRUE(pub->publish("a/x", "1").ok());
  for (auto* c : {b.get(), d.get()}) EXPECT_EQ(seq_of(next_message(*c)), 1u);
  for (int i = 0; i < 2; ++i) next_message(*e);

  ASSERT_TRUE(
      broker
          .update_principal(
              {"cb", "bob", "client", false, {}, {}, {"#"}, auth::default_broadcast_grants({"#"})})
          .ok());
  ASSERT_TRUE(broker.delete_principal("cd", "dan").ok());
  ASSERT_TRUE(broker
                  .update_principal({"cv",
                                     "eve",
                                     "client",
                                     true,
                                     {},
                                     {},
                                     {"a/x"},
                                     auth::default_broadcast_grants({"a/x"})})
                  .ok());
  ASSERT_TRUE(pub->publish("a/x", "2").ok());
  EXPECT_TRUE(quiet(*b));
  EXPECT_TRUE(quiet(*d));
  // The narrowed rule still covers the exact subscription, and no longer the wide one.
  Record m = next_message(*e);
  EXPECT_EQ(m.header["subscriptionId"], "exact");
  EXPECT_EQ(seq_of(m), 2u);
  EXPECT_TRUE(quiet(*e));
}

// A Message whose header would pass the record limit for one subscriber (a long subscription id)
// is skipped for that subscriber alone, whose session goes on.
TEST(BrokerPublish, OversizedRoutedHeaderSkipsOnlyThatSubscriber) {
  ScopedEventSink sink(events::Level::kWarn);
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto longid = broker.login(kSub);
  auto shortid = broker.login(kSub);
  ASSERT_TRUE(pub && longid && shortid);
  const std::string id(600, 'i');
  auto subscribed = longid->subscribe({.filter = "h", .subscription_id = id, .worker_id = "w"});
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().joined();
  ASSERT_TRUE(shortid->subscribe({.filter = "h", .subscription_id = "s"}).ok());
  // Fits the publisher's header limit, not the long-id subscriber's Message.
  const Json metadata(std::string(600, 'm'));
  ASSERT_TRUE(pub->publish("h", "1", {.metadata = metadata}).ok());
  EXPECT_EQ(next_message(*shortid).header["metadata"], metadata);
  EXPECT_TRUE(quiet(*longid));
  auto pong = longid->ping();
  EXPECT_TRUE(pong.ok()) << pong.error().joined();
  ASSERT_TRUE(pub->publish("h", "2").ok());
  EXPECT_EQ(seq_of(next_message(*longid)), 2u);
  EXPECT_EQ(seq_of(next_message(*shortid)), 2u);
  // The WARN's wording is the implementation's; any WARN but the end of a session will do.
  bool warned = false;
  for (const auto& e : sink->events())
    if (e.level == events::Level::kWarn && e.message != "ZOLT TCP session ended with error")
      warned = true;
  EXPECT_TRUE(warned);
  EXPECT_FALSE(sink->first("ZOLT TCP session ended with error"));
  EXPECT_EQ(broker.session_count(), 3u);
}

// The same for a Gap and for a replay: a long topic with a long subscription id passes the limit
// in the Gap and the Messages, never in the SubAck.
TEST(BrokerPublish, OversizedGapAndReplaySkipOnlyThatSubscriber) {
  ScopedEventSink sink(events::Level::kWarn);
  Broker broker(Mode::kPlain, {kPub, kSub},
                [](config::BrokerConfig& c) { c.topic_defaults.max_messages = 1; });
  auto pub = broker.login(kPub);
  auto longid = broker.login(kSub);
  auto shortid = broker.login(kSub);
  ASSERT_TRUE(pub && longid && shortid);
  const std::string id(800, 'i');
  const std::string topic = "t/" + std::string(250, 'x');  // names stop at 256 bytes
  ASSERT_TRUE(longid->subscribe({.filter = "#", .subscription_id = id, .worker_id = "w"}).ok());
  ASSERT_TRUE(shortid->subscribe({.filter = "#", .subscription_id = "s"}).ok());
  for (std::uint64_t expected : {1u, 2u}) {
    ASSERT_TRUE(pub->publish(topic, "p").ok());
    EXPECT_EQ(seq_of(next_message(*shortid)), expected);
  }
  auto gap = shortid->expect(RecordType::Gap);
  ASSERT_TRUE(gap.ok()) << gap.error().joined();
  EXPECT_EQ(gap->header["earliestSequence"], 2);
  EXPECT_TRUE(quiet(*longid));
  ASSERT_TRUE(longid->ping().ok());

  auto late = broker.login(kSub);
  ASSERT_TRUE(late);
  auto ack =
      late->subscribe({.filter = "#", .subscription_id = id, .from = "earliest", .worker_id = "w"});
  ASSERT_TRUE(ack.ok()) << ack.error().joined();
  EXPECT_TRUE(quiet(*late));
  auto pong = late->ping();
  EXPECT_TRUE(pong.ok()) << pong.error().joined();
  ASSERT_TRUE(pub->publish("short", "p").ok());
  EXPECT_EQ(next_message(*late).header["topic"], "short");
  EXPECT_EQ(next_message(*longid).header["topic"], "short");
  EXPECT_FALSE(sink->first("ZOLT TCP session ended with error"));
  EXPECT_EQ(broker.session_count(), 4u);
}

// A publisher whose own queue is full loses its session, but what it published is retained and
// still reaches the subscribers.
TEST(BrokerPublish, MessageIsFannedOutWhenThePubAckCannotBeQueued) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto stuck = broker.login(kPub);
  auto feeder = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(stuck && feeder && sub);
  ASSERT_TRUE(stuck->subscribe({.filter = "flood"}).ok());
  ASSERT_TRUE(sub->subscribe({.filter = "p"}).ok());
  SessionPtr session = session_of(broker, *stuck);
  ASSERT_TRUE(session);
  // `stuck` reads nothing, so its socket and then its queue fill: with large records first, then
  // with small ones until one no longer fits. The feeder's Ping is answered only after its
  // Publish has been fanned out.
  const std::string payload(60000, 'f');
  const std::size_t budget = session->outbound->budget();
  for (int i = 0; i < 2000 && session->outbound->queued_bytes() + 2 * payload.size() < budget; ++i)
    ASSERT_TRUE(feeder->publish("flood", payload).ok());
  bool full = false;
  for (int i = 0; i < 20000 && !full; ++i) {
    const std::size_t before = session->outbound->queued_bytes();
    ASSERT_TRUE(feeder->publish("flood", "f").ok());
    ASSERT_TRUE(feeder->ping().ok());
    full = session->outbound->queued_bytes() == before;
  }
  ASSERT_TRUE(full);

  // Its PubAck, which echoes the long requestId, is larger than the Message that no longer fit.
  ASSERT_TRUE(stuck
                  ->send(RecordType::Publish,
                         {{"requestId", std::string(300, 'x')}, {"topic", "p"}}, "kept")
                  .ok());
  Record m = next_message(*sub);
  EXPECT_EQ(m.payload, "kept");
  EXPECT_EQ(seq_of(m), 1u);
  EXPECT_TRUE(broker.eventually([&] { return !session_of(broker, *stuck); }));
  auto late = broker.login(kSub);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->subscribe({.filter = "p", .from = "earliest"}).ok());
  EXPECT_EQ(next_message(*late).payload, "kept");
}

TEST(BrokerPublish, DuplicateOnAnotherTopicReportsTheFirstPublication) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "#"}).ok());
  ASSERT_TRUE(pub->publish("d/one", "x").ok());
  ASSERT_TRUE(pub->publish("d/one", "x").ok());
  const PublishOptions seq9{.publisher_session_id = "ps", .publisher_sequence = 9};
  auto first = pub->publish("d/one", "first", seq9);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ((*first)["topicSequence"], 3);
  for (int i = 0; i < 3; ++i) next_message(*sub);

  // The key does not include the topic: the earlier message of the earlier topic answers.
  auto again = pub->publish("d/two", "second", seq9);
  ASSERT_TRUE(again.ok()) << again.error().joined();
  EXPECT_EQ((*again)["duplicate"], true);
  EXPECT_EQ((*again)["topic"], "d/one");
  EXPECT_EQ((*again)["topicSequence"], 3);
  EXPECT_TRUE(quiet(*sub));
  // Nothing was appended to the second topic.
  auto fresh = pub->publish("d/two", "new");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)["topicSequence"], 1);
}

// The refresh that fan-out makes for a changed subscriber must keep holding for every later
// message, not only for the first one after the change.
TEST(BrokerPublish, PolicyChangeKeepsHoldingAfterTheFirstMessage) {
  const Principal bob{"cb", "bob", "bob-password", {}, {"#"}};
  const Principal eve{"cv", "eve", "eve-password", {}, {"a/#"}};
  Broker broker(Mode::kPlain, {kPub, bob, eve});
  auto pub = broker.login(kPub);
  auto b = broker.login(bob);
  auto e = broker.login(eve);
  ASSERT_TRUE(pub && b && e);
  ASSERT_TRUE(b->subscribe({.filter = "a/#"}).ok());
  ASSERT_TRUE(e->subscribe({.filter = "a/x", .subscription_id = "exact"}).ok());
  ASSERT_TRUE(e->subscribe({.filter = "a/#", .subscription_id = "wide"}).ok());
  ASSERT_TRUE(
      broker
          .update_principal(
              {"cb", "bob", "client", false, {}, {}, {"#"}, auth::default_broadcast_grants({"#"})})
          .ok());
  ASSERT_TRUE(broker
                  .update_principal({"cv",
                                     "eve",
                                     "client",
                                     true,
                                     {},
                                     {},
                                     {"a/x"},
                                     auth::default_broadcast_grants({"a/x"})})
                  .ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pub->publish("a/x", "x").ok());
    ASSERT_TRUE(pub->publish("a/y", "y").ok());
  }
  EXPECT_TRUE(quiet(*b));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_message(*e).header["subscriptionId"], "exact");
  EXPECT_TRUE(quiet(*e));
}

// Two connections of one principal retry the same publication at the same moment, round after
// round: each time exactly one of them is new and the other is its duplicate.
TEST(BrokerPublish, RacingRetriesOfOnePublicationAreNewExactlyOnce) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto a = broker.login(kPub);
  auto b = broker.login(kPub);
  ASSERT_TRUE(a && b);
  // Subscribers lengthen the fan-out that runs between the look-up and the recording.
  std::vector<std::unique_ptr<ZoltClient>> subs;
  for (int i = 0; i < 8; ++i) {
    subs.push_back(broker.login(kSub));
    ASSERT_TRUE(subs.back());
    ASSERT_TRUE(subs.back()->subscribe({.filter = "race"}).ok());
  }
  constexpr std::uint64_t kRounds = 300;
  std::barrier start(2);
  auto race = [&](ZoltClient& c, std::vector<Json>& acks) {
    for (std::uint64_t i = 1; i <= kRounds; ++i) {
      start.arrive_and_wait();
      auto ack = c.publish("race", "p", {.publisher_session_id = "retry", .publisher_sequence = i});
      acks.push_back(ack.ok() ? *ack : Json());
    }
  };
  std::vector<Json> acks_a, acks_b;
  std::thread other([&] { race(*b, acks_b); });
  race(*a, acks_a);
  other.join();
  std::uint64_t fresh = 0;
  for (std::uint64_t i = 0; i < kRounds; ++i) {
    const Json& x = acks_a[i];
    const Json& y = acks_b[i];
    ASSERT_TRUE(x.is_object() && y.is_object()) << i;
    EXPECT_NE(x["duplicate"], y["duplicate"]) << "round " << i + 1 << ": " << x << " " << y;
    EXPECT_EQ(x["topicSequence"], y["topicSequence"]) << "round " << i + 1;
    fresh += (x["duplicate"] == false) + (y["duplicate"] == false);
  }
  EXPECT_EQ(fresh, kRounds);
  for (std::uint64_t i = 1; i <= kRounds; ++i) ASSERT_EQ(seq_of(next_message(*subs[0])), i);
  EXPECT_TRUE(quiet(*subs[0]));
}

// A subscriber whose policy changed reloads it on its own side: while the store cannot answer
// (every thread of its blocking pool is busy), its publisher over TCP and the UDP listener go on
// serving, and once the reload is done its result decides the delivery.
TEST(BrokerPublish, PublishersNeverWaitForASubscribersPolicyReload) {
  const Principal bob{"cb", "bob", "bob-password", {}, {"#"}};
  Broker broker(Mode::kPlain, {kPub, bob});
  auto pub = broker.login(kPub);
  auto b = broker.login(bob);
  ASSERT_TRUE(pub && b);
  ASSERT_TRUE(b->subscribe({.filter = "a/#"}).ok());
  auto udp = zolt::test::UdpClient::open(*pub, "127.0.0.1", broker.udp_port());
  ASSERT_TRUE(udp.ok()) << udp.error().joined();
  ASSERT_TRUE((*udp)->bind().ok());
  // Bob's rules stay what they were; only the revision moves.
  ASSERT_TRUE(
      broker
          .update_principal(
              {"cb", "bob", "client", true, {}, {}, {"#"}, auth::default_broadcast_grants({"#"})})
          .ok());
  // Whatever the test's outcome, the pool's threads are let go before the broker stops.
  struct StoreGate {
    std::promise<void> promise;
    bool opened = false;
    void open() {
      if (!std::exchange(opened, true)) promise.set_value();
    }
    ~StoreGate() { open(); }
  } gate;
  std::shared_future<void> store_opens = gate.promise.get_future().share();
  std::latch busy(static_cast<std::ptrdiff_t>(broker.pool().size()));
  for (std::size_t i = 0; i < broker.pool().size(); ++i)
    asio::post(broker.pool().executor(), [&busy, store_opens] {
      busy.count_down();
      store_opens.wait();
    });
  busy.wait();

  ASSERT_TRUE(pub->publish("a/x", "tcp").ok());
  auto pong = pub->ping();
  EXPECT_TRUE(pong.ok()) << "the publisher waited for the reload: " << pong.error().joined();
  ASSERT_TRUE((*udp)->publish("a/y", "udp").ok());
  auto udp_pong = (*udp)->ping();
  EXPECT_TRUE(udp_pong.ok()) << "the UDP listener waited for the reload: "
                             << udp_pong.error().joined();
  EXPECT_TRUE(quiet(*b));

  gate.open();
  Record first = next_message(*b);
  EXPECT_EQ(first.payload, "tcp");
  EXPECT_EQ(seq_of(first), 1u);
  EXPECT_EQ(next_message(*b).payload, "udp");
  EXPECT_TRUE(quiet(*b));
}

// The header limit of a routed Message or Gap counts exactly the bytes written for that
// subscriber ("seq" only when its records are sealed): at the limit it is delivered, one byte
// over it is skipped with a WARN naming the real size.
class BrokerRoutedHeaderLimit : public ::testing::TestWithParam<Mode> {};

TEST_P(BrokerRoutedHeaderLimit, CountsExactlyWhatIsWritten) {
  ScopedEventSink sink(events::Level::kWarn);
  Broker broker(GetParam(), {kPub, kSub},
                [](config::BrokerConfig& c) { c.topic_defaults.max_messages = 1; });
  const std::size_t limit = broker.state().config.limits.max_header_bytes;
  const bool sealed = GetParam() != Mode::kPlain;
  // A fresh subscriber's first routed record follows AuthOk and SubAck: "seq" 3 when sealed.
  auto with_seq = [&](Json header) {
    if (sealed) header["seq"] = 3;
    return header;
  };
  auto warned = [&](std::string_view record, std::size_t bytes) {
    for (const auto& e : sink->events())
      if (e.field("record") == record && e.field("header_bytes") == std::to_string(bytes))
        return true;
    return false;
  };
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);

  std::uint64_t published = 0;
  for (std::size_t over : {0u, 1u}) {
    SCOPED_TRACE("Message, " + std::to_string(over) + " over");
    auto sub = broker.login(kSub);
    ASSERT_TRUE(sub);
    const Json shape = with_seq({{"metadata", Json::object()},
                                 {"publisher", {{"clientId", "cp"}}},
                                 {"receivedAt", protocol::unix_time_ms()},
                                 {"replay", false},
                                 {"subscriptionId", ""},
                                 {"topic", "h"},
                                 {"topicSequence", published + 1}});
    const std::string id(limit - shape.dump().size() + over, 'i');
    ASSERT_TRUE(sub->subscribe({.filter = "h", .subscription_id = id, .worker_id = "w"}).ok());
    ASSERT_TRUE(pub->publish("h", "x").ok());
    ++published;
    if (over == 0) {
      Record m = next_message(*sub);
      EXPECT_EQ(m.header.dump().size(), limit) << m.header.dump();
    } else {
      EXPECT_TRUE(quiet(*sub));
      EXPECT_TRUE(broker.eventually([&] { return warned("Message", limit + 1); }));
    }
    ASSERT_TRUE(sub->ping().ok());
  }

  // A Gap of a long topic to a subscription of "#": its SubAck is short, its Messages longer.
  for (std::size_t over : {0u, 1u}) {
    SCOPED_TRACE("Gap, " + std::to_string(over) + " over");
    const std::string topic =
        std::string(1, static_cast<char>('a' + over)) + "/" + std::string(250, 'x');
    auto sub = broker.login(kSub);
    ASSERT_TRUE(sub);
    const Json shape = with_seq(
        {{"earliestSequence", 2}, {"latestSequence", 2}, {"subscriptionId", ""}, {"topic", topic}});
    const std::string id(limit - shape.dump().size() + over, 'i');
    ASSERT_TRUE(sub->subscribe({.filter = "#", .subscription_id = id, .worker_id = "w"}).ok());
    ASSERT_TRUE(pub->publish(topic, "1").ok());
    ASSERT_TRUE(pub->publish(topic, "2").ok());
    if (over == 0) {
      auto gap = sub->expect(RecordType::Gap);
      ASSERT_TRUE(gap.ok()) << gap.error().joined();
      EXPECT_EQ(gap->header.dump().size(), limit) << gap->header.dump();
    } else {
      EXPECT_TRUE(broker.eventually([&] { return warned("Gap", limit + 1); }));
    }
    EXPECT_TRUE(quiet(*sub));
    ASSERT_TRUE(sub->ping().ok());
  }
  EXPECT_FALSE(sink->first("ZOLT TCP session ended with error"));
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerRoutedHeaderLimit,
                         ::testing::Values(Mode::kPlain, Mode::kAesOnly));

}  // namespace
}  // namespace zolt::broker::test
