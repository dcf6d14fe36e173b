// The message path under churn over 127.0.0.1: subscriptions made while messages stream in,
// positions under racing acknowledgements.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "broker_pubsub_helpers.h"
#include "common/event.h"
#include "support/event_sink.h"

namespace zolt::broker::test {
namespace {

const Principal kPub{"cp", "pub", "pub-password", {"r/#"}, {}};
const Principal kSub{"cs", "sub", "sub-password", {}, {"r/#"}};
const Principal kWorker{"cw", "worker", "worker-password", {}, {"r/#"}, {{"r/#", "shared", "g"}}};

// Publications go round the topics r/0 .. r/49: a subscription's filter matches all of them.
constexpr int kTopics = 50;
std::string topic_of(std::uint64_t i) {
  return "r/" + std::to_string(i % kTopics);
}

// Queues as long as they go, so that no live delivery is dropped for a full queue; and an idle
// time-out that a subscriber which only reads cannot reach on a slow (sanitized) build.
void long_queues(config::BrokerConfig& c) {
  c.limits.idle_timeout_seconds = 120;
  c.limits.max_header_bytes = 1024;
  c.limits.max_payload_bytes = 1024;
  c.limits.max_outbound_queue_bytes = 512 * (1024 + 1024 + 16);
}

// Subscriptions from "earliest" made while two publishers stream 1,000 messages: each
// subscription gets every message exactly once, by replay or live.
TEST(BrokerChurn, SubscribeFromEarliestRacingPublicationsSeesEachMessageOnce) {
  constexpr int kPublishers = 2, kPerPublisher = 500, kSubscribers = 32;
  constexpr std::uint64_t kTotal = kPublishers * kPerPublisher;
  Broker broker(Mode::kPlain, {kPub, kSub}, long_queues);
  std::vector<std::unique_ptr<ZoltClient>> pubs, subs;
  for (int i = 0; i < kPublishers; ++i) pubs.push_back(broker.login(kPub));
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(broker.login(kSub));
  for (const auto& c : pubs) ASSERT_TRUE(c);
  for (const auto& c : subs) ASSERT_TRUE(c);

  std::atomic<std::uint64_t> published{0};
  std::vector<std::thread> threads;
  for (auto& pub : pubs) {
    threads.emplace_back([&published, &pub] {
      for (int i = 0; i < kPerPublisher; ++i) {
        ASSERT_TRUE(pub->publish(topic_of(static_cast<std::uint64_t>(i)), "m").ok());
        ++published;
      }
    });
  }
  // Per subscriber: how often each (topic, sequence) arrived, and what went wrong.
  std::vector<std::map<std::pair<std::string, std::uint64_t>, int>> seen(kSubscribers);
  std::vector<std::string> failures(kSubscribers);
  for (int s = 0; s < kSubscribers; ++s) {
    threads.emplace_back([&, s] {
      // Spread over the first 40% of the stream, so that a replay never fills the queue (live
      // deliveries to a full queue are dropped by design).
      const std::uint64_t start = kTotal * 2 * static_cast<std::uint64_t>(s) / (5 * kSubscribers);
      while (published.load() < start) std::this_thread::sleep_for(std::chrono::microseconds(200));
      ZoltClient& c = *subs[s];
      auto ack = c.subscribe({.filter = "r/#", .subscription_id = "e", .from = "earliest"});
      if (!ack.ok()) {
        failures[s] = ack.error().joined();
        return;
      }
      while (seen[s].size() < kTotal) {
        auto m = c.expect(RecordType::Message);
        if (!m.ok()) {
          failures[s] = "after " + std::to_string(seen[s].size()) + ": " + m.error().joined();
          return;
        }
        ++seen[s][{m->header.value("topic", ""), seq_of(*m)}];
      }
      if (auto extra = quiet(c); !extra) failures[s] = extra.message();
    });
  }
  for (auto& t : threads) t.join();
  for (int s = 0; s < kSubscribers; ++s) {
    SCOPED_TRACE("subscriber " + std::to_string(s));
    EXPECT_EQ(failures[s], "");
    EXPECT_EQ(seen[s].size(), kTotal);
    for (const auto& [message, n] : seen[s])
      EXPECT_EQ(n, 1) << message.first << " sequence " << message.second;
  }
}

// Worker a acknowledges every message it takes while worker b keeps subscribing to the same
// group from "latest": no topic's acknowledged position in the group ever moves back.
TEST(BrokerChurn, GroupPositionOnlyMovesForwardUnderARacingAck) {
  Broker broker(Mode::kPlain, {kPub, kWorker}, long_queues);
  auto pub = broker.login(kPub);
  auto a = broker.login(kWorker);
  auto b = broker.login(kWorker);
  ASSERT_TRUE(pub && a && b);
  ASSERT_TRUE(a->subscribe({.filter = "r/#", .subscription_id = "a", .share_group = "g"}).ok());
  const std::string group = group_key("g", "r/#");
  auto positions = [&]() -> TopicPositions {
    std::lock_guard lock(broker.state().group_mutex);
    auto it = broker.state().group_positions.find(group);
    return it == broker.state().group_positions.end() ? TopicPositions{} : it->second;
  };

  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (std::uint64_t i = 0; i < 5000 && !done; ++i)
      ASSERT_TRUE(pub->publish(topic_of(i), "m").ok());
    done = true;
  });
  std::thread acker([&] {
    while (!done) {
      auto m = a->receive(std::chrono::milliseconds(50));
      if (m.ok() && m->record_type == RecordType::Message) {
        ASSERT_TRUE(a->ack("a", m->header.value("topic", ""), seq_of(*m)).ok());
      }
    }
  });
  std::thread resubscriber([&] {
    while (!done) {
      ASSERT_TRUE(b->subscribe({.filter = "r/#", .subscription_id = "b", .share_group = "g"}).ok());
      // What b was handed is of no interest here; drop it so its client keeps no backlog.
      while (b->receive(std::chrono::microseconds(0)).ok()) {
      }
    }
  });
  topics::TopicSequences highest;
  std::uint64_t highest_mark = 0;
  while (!done) {
    const TopicPositions current = positions();
    if (current.mark < highest_mark) {
      ADD_FAILURE() << "mark moved back from " << highest_mark << " to " << current.mark;
      done = true;
    }
    highest_mark = std::max(highest_mark, current.mark);
    for (const auto& [topic, now] : current.acknowledged) {
      std::uint64_t& high = highest[topic];
      if (now < high) {
        ADD_FAILURE() << topic << ": position moved back from " << high << " to " << now;
        done = true;
      }
      high = std::max(high, now);
    }
    std::this_thread::yield();
  }
  publisher.join();
  acker.join();
  resubscriber.join();
  EXPECT_EQ(highest.size(), static_cast<std::size_t>(kTopics));
}

// A layer that throws out of the session's task when it is handed a Ping the client sent.
class ThrowOnReceivedPing : public events::Layer {
 public:
  void on_event(const events::Event& e) override {
    if (e.message != "ZOLT communication") return;
    bool received = false, ping = false;
    for (const auto& f : e.fields) {
      const auto* text = std::get_if<std::string_view>(&f.value);
      if (text && f.name == "direction") received = *text == "received";
      if (text && f.name == "record") ping = *text == "Ping";
    }
    if (received && ping) throw std::runtime_error("layer failed");
  }
};

// A session whose task ends with an exception still goes through its whole clean-up: it leaves
// the registry, the delivery it held goes to the group's other worker, its end is logged, and
// its connection closes.
TEST(BrokerChurn, ASessionEndedByAnExceptionIsCleanedUp) {
  Broker broker(Mode::kPlain, {kPub, kWorker});
  auto pub = broker.login(kPub);
  auto a = broker.login(kWorker);
  auto b = broker.login(kWorker);
  ASSERT_TRUE(pub && a && b);
  ASSERT_TRUE(a->subscribe({.filter = "r/#", .subscription_id = "a", .share_group = "g"}).ok());
  ASSERT_TRUE(pub->publish("r/1", "one").ok());
  ASSERT_EQ(seq_of(next_message(*a)), 1u);
  ASSERT_TRUE(b->subscribe({.filter = "r/#", .subscription_id = "b", .share_group = "g"}).ok());

  auto sink = std::make_shared<zolt::test::EventSink>();
  events::install(events::Filter::at_level(events::Level::kInfo),
                  {sink, std::make_shared<ThrowOnReceivedPing>()});
  struct Uninstall {
    ~Uninstall() { events::uninstall(); }
  } uninstall;
  ASSERT_TRUE(a->send(RecordType::Ping, {{"requestId", "p"}}).ok());

  EXPECT_TRUE(broker.eventually([&] { return broker.session_count() == 2; }));
  Record m = next_message(*b);
  EXPECT_EQ(seq_of(m), 1u);
  EXPECT_EQ(m.header["subscriptionId"], "b");
  EXPECT_TRUE(sink->wait_for("ZOLT client disconnected"));
  EXPECT_TRUE(a->expect_closed().ok());
}

}  // namespace
}  // namespace zolt::broker::test
