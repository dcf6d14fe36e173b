// A subscription's acknowledged positions over 127.0.0.1, for each starting point: what its
// replay sends, and which later trims send it a Gap, for a topic that existed at its Subscribe, one
// created after an earlier session of the same worker subscribed, and one created after the
// Subscribe itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "broker_pubsub_helpers.h"
#include "support/event_sink.h"

namespace zolt::broker::test {
namespace {

using zolt::test::ScopedEventSink;
using zolt::test::SubscribeOptions;

const Principal kPub{"cp", "pub", "pub-password", {"#"}, {"#"}};
const Principal kSub{"cs", "sub", "sub-password", {}, {"p/#"}};
const Principal kWorker{"cw", "worker", "worker-password", {}, {"p/#"}, {{"p/#", "shared", "g"}}};

// A Message as "<topic> <sequence>", a Gap as "gap <topic> <earliest>..<latest>".
std::string describe(const Record& r) {
  const std::string topic = r.header.value("topic", "");
  if (r.record_type == RecordType::Gap)
    return "gap " + topic + " " + std::to_string(r.header.value("earliestSequence", 0)) + ".." +
           std::to_string(r.header.value("latestSequence", 0));
  return topic + " " + std::to_string(seq_of(r));
}

// The next `n` records, then nothing more.
std::vector<std::string> receive_all(ZoltClient& client, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = client.receive();
    if (!r.ok()) {
      ADD_FAILURE() << "after " << i << " records: " << r.error().joined();
      break;
    }
    out.push_back(describe(*r));
  }
  EXPECT_TRUE(quiet(client));
  return out;
}

struct Row {
  const char* name;
  std::string from;
  bool shared;
  // An earlier session of the same worker (or group) subscribed "latest" while p/old held 3 to 5,
  // received p/old 6 and p/mid 1 and 2, acknowledged p/mid 1 and left.
  bool earlier_session;
  std::vector<std::string> replay;  // after the SubAck, in any order, every Gap first
  std::vector<std::string> live;    // in this order, for the publications after the Subscribe
};

const std::vector<std::string> kEverything = {"gap p/old 4..6", "p/mid 1", "p/mid 2",
                                              "p/old 4",        "p/old 5", "p/old 6"};
const std::vector<std::string> kFromSavedPositions = {"gap p/old 4..6", "p/mid 2", "p/old 6"};

// A subscription that acknowledged nothing gets a Gap at every trim.
const std::vector<std::string> kEveryGap = {
    "p/old 7", "gap p/old 5..7", "p/mid 3",  "p/mid 4",        "gap p/mid 2..4", "p/new 1",
    "p/new 2", "p/new 3",        "p/new 4",  "gap p/new 2..4", "p/old 8",        "gap p/old 6..8",
    "p/old 9", "gap p/old 7..9", "p/old 10", "gap p/old 8..10"};
// "latest" covers p/old up to 6 and p/mid up to 2, nothing of p/new and nothing delivered live.
const std::vector<std::string> kGapsAfterLatest = {
    "p/old 7", "p/mid 3",        "p/mid 4", "p/new 1", "p/new 2",  "p/new 3",
    "p/new 4", "gap p/new 2..4", "p/old 8", "p/old 9", "p/old 10", "gap p/old 8..10"};
// The saved positions cover p/old up to 5 (the earlier "latest") and p/mid 1 (its MsgAck).
const std::vector<std::string> kGapsAfterSaved = {
    "p/old 7",        "p/mid 3",  "p/mid 4",        "p/new 1", "p/new 2",
    "p/new 3",        "p/new 4",  "gap p/new 2..4", "p/old 8", "p/old 9",
    "gap p/old 7..9", "p/old 10", "gap p/old 8..10"};

class BrokerPositions : public ::testing::TestWithParam<Row> {};

TEST_P(BrokerPositions, ReplayAndGapsFollowTheStartingPoint) {
  const Row& row = GetParam();
  ScopedEventSink sink(events::Level::kInfo);
  Broker broker(Mode::kPlain, {kPub, kSub, kWorker},
                [](config::BrokerConfig& c) { c.topic_defaults.max_messages = 3; });
  const Principal& who = row.shared ? kWorker : kSub;
  SubscribeOptions options{.filter = "p/#", .subscription_id = "s", .worker_id = "w"};
  if (row.shared) options.share_group = "g";
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  auto publish = [&](const std::string& topic, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(pub->publish(topic, "p").ok());
  };

  publish("p/old", 5);
  std::unique_ptr<ZoltClient> earlier;
  if (row.earlier_session) {
    earlier = broker.login(who);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->subscribe(options).ok());
  }
  publish("p/old", 1);
  publish("p/mid", 2);
  if (earlier) {
    EXPECT_EQ(receive_all(*earlier, 3),
              (std::vector<std::string>{"p/old 6", "p/mid 1", "p/mid 2"}));
    ASSERT_TRUE(earlier->ack("s", "p/mid", 1).ok());
    ASSERT_TRUE(earlier->ping().ok());
    earlier->disconnect();
    ASSERT_TRUE(sink->wait_for("ZOLT client disconnected"));
  }

  auto subject = broker.login(who);
  ASSERT_TRUE(subject);
  options.from = row.from;
  auto ack = subject->subscribe(options);
  ASSERT_TRUE(ack.ok()) << ack.error().joined();
  std::vector<std::string> replay = receive_all(*subject, row.replay.size());
  const auto first_message = std::find_if(replay.begin(), replay.end(),
                                          [](const std::string& s) { return s.rfind("gap", 0); });
  EXPECT_TRUE(std::none_of(first_message, replay.end(), [](const std::string& s) {
    return s.rfind("gap", 0) == 0;
  })) << "a Gap after a replayed Message";
  std::sort(replay.begin(), replay.end());
  EXPECT_EQ(replay, row.replay);

  publish("p/old", 1);
  publish("p/mid", 2);
  publish("p/new", 4);
  publish("p/old", 3);
  EXPECT_EQ(receive_all(*subject, row.live.size()), row.live);
}

INSTANTIATE_TEST_SUITE_P(
    StartingPoints, BrokerPositions,
    ::testing::Values(Row{"latest", "latest", false, false, {}, kGapsAfterLatest},
                      Row{"earliest", "earliest", false, false, kEverything, kEveryGap},
                      Row{"resume", "resume", false, true, kFromSavedPositions, kGapsAfterSaved},
                      Row{"resumeNothingSaved", "resume", false, false, kEverything, kEveryGap},
                      Row{"latestShared", "latest", true, false, {}, kGapsAfterLatest},
                      Row{"resumeShared", "resume", true, true, kFromSavedPositions,
                          kGapsAfterSaved}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolt::broker::test
