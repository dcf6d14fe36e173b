// Bursts through the served broker at its default limits, over AES-only sessions on 127.0.0.1: a
// subscriber a few milliseconds behind keeps every message, one that stops reading is skipped
// only once its budget is full, and a publisher that pipelines keeps its session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "e2e/main_process.h"
#include "support/python.h"
#include "support/sockets.h"
#include "support/zolt_client.h"

namespace zolt::test {
namespace {

using protocol::Record;
using protocol::RecordType;

class MainDeliveryE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string data = dir_ / "data";
    port_ = free_loopback_port();
    password_ = bootstrap_on_loopback(data, port_);
    ASSERT_FALSE(password_.empty());
    std::smatch m;
    // The key clients pin, as the broker derives it from the configured private key.
    const std::string config = read_file(data + "/zolt.toml");
    ASSERT_TRUE(
        std::regex_search(config, m, std::regex("\nstatic_private_key = \"([A-Za-z0-9_-]+)\"")));
    ProcessOptions key_options;
    key_options.input = m[1].str() + "\n";
    auto key = run_broker({"aes-only-public-key", "--private-key-stdin"}, key_options);
    ASSERT_EQ(key.status, 0) << key.err;
    pinned_key_ = key.out.substr(0, key.out.find_first_of("\r\n"));
    // At "warn" the console stays quiet under the load.
    ProcessOptions options;
    options.env = {{"NO_COLOR", "1"}, {"ZOLT_LOG", "warn"}};
    serve_ = std::make_unique<BrokerProcess>(std::vector<std::string>{"serve", "--data-dir", data},
                                             options);
    for (int i = 0; i < 200 && !can_connect(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(can_connect(port_)) << serve_->out();
  }

  static bool can_connect(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  std::unique_ptr<ZoltClient> login() {
    ClientOptions options;
    options.port = port_;
    options.broker_public_key = pinned_key_;
    options.timeout = Millis(20000);
    auto client = ZoltClient::connect(options);
    EXPECT_TRUE(client.ok()) << client.error().joined();
    if (!client.ok()) return nullptr;
    auto auth = (*client)->handshake("zolt-admin", "admin", password_);
    EXPECT_TRUE(auth.ok()) << auth.error().joined();
    if (!auth.ok()) return nullptr;
    return std::move(client).value();
  }

  // Sends `count` Publishes to `topic` in batches of `window` written at once, each batch's
  // PubAcks read only after it was sent whole. Payloads carry their index.
  static void publish_burst(ZoltClient& publisher, const std::string& topic, std::size_t count,
                            std::size_t window, std::size_t payload_bytes, std::size_t first = 0) {
    for (std::size_t sent = 0; sent < count;) {
      std::vector<std::string> ids;
      for (; ids.size() < window && sent < count; ++sent) {
        ids.push_back(publisher.next_request_id());
        ASSERT_TRUE(publisher
                        .queue(RecordType::Publish,
                               ZoltClient::publish_header(topic, ids.back(), {}),
                               payload_of(first + sent, payload_bytes))
                        .ok());
      }
      ASSERT_TRUE(publisher.flush().ok());
      for (const std::string& id : ids) {
        auto ack = publisher.expect(RecordType::PubAck);
        ASSERT_TRUE(ack.ok()) << "PubAck " << id << ": " << ack.error().joined();
        ASSERT_EQ(ack->header.value("requestId", ""), id);
      }
    }
  }

  static std::string payload_of(std::size_t index, std::size_t bytes) {
    std::string payload = std::to_string(index) + ":";
    payload.resize(bytes, 'p');
    return payload;
  }

  static std::uint64_t seq_of(const Record& r) {
    return r.header.value("topicSequence", std::uint64_t{0});
  }

  TempDir dir_;
  std::string password_;
  std::string pinned_key_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BrokerProcess> serve_;
};

TEST_F(MainDeliveryE2eTest, AReadingSubscriberKeepsABurstAndAStalledOneIsSkippedWhenFull) {
  constexpr std::size_t kBurst = 10000;
  constexpr std::size_t kFlood = 2000;  // of 16 KiB: far more than a budget and a socket hold
  auto stalled = login();
  auto reader = login();
  auto publisher = login();
  ASSERT_TRUE(stalled && reader && publisher);
  ASSERT_TRUE(stalled->subscribe({.filter = "burst/#", .subscription_id = "stalled"}).ok());
  ASSERT_TRUE(reader->subscribe({.filter = "burst/small", .subscription_id = "reader"}).ok());

  // The reader falls a few milliseconds behind now and then, as a busy client does.
  std::vector<std::uint64_t> read;
  std::string failure;
  std::thread reading([&] {
    for (std::size_t i = 0; i < kBurst; ++i) {
      if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto m = reader->receive();
      if (!m.ok()) {
        failure = "message " + std::to_string(i) + ": " + m.error().joined();
        return;
      }
      if (m->record_type != RecordType::Message || m->payload != payload_of(seq_of(*m) - 1, 256)) {
        failure = "not the published message: " + m->header.dump();
        return;
      }
      read.push_back(seq_of(*m));
      if (!reader->ack("reader", "burst/small", seq_of(*m), false).ok()) {
        failure = "MsgAck";
        return;
      }
    }
  });
  publish_burst(*publisher, "burst/small", kBurst, 500, 256);
  reading.join();
  ASSERT_EQ(failure, "");
  ASSERT_EQ(read.size(), kBurst);
  for (std::size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], i + 1) << "once and in order";
  // Every PubAck of the flood comes while the stalled subscriber is skipped.
  publish_burst(*publisher, "burst/large", kFlood, 100, 16384);

  // The stalled subscriber got a beginning of the stream in publishing order, and nothing after
  // the point where its budget was full.
  std::uint64_t small = 0;
  std::uint64_t large = 0;
  for (;;) {
    auto m = stalled->receive(Timeout(std::chrono::seconds(2)));
    if (!m.ok()) break;
    ASSERT_EQ(m->record_type, RecordType::Message) << m->header.dump();
    const bool is_small = m->header.value("topic", "") == "burst/small";
    ASSERT_EQ(seq_of(*m), is_small ? small + 1 : large + 1) << m->header.dump();
    ASSERT_TRUE(is_small ? large == 0 : small == kBurst) << m->header.dump();
    ++(is_small ? small : large);
  }
  EXPECT_LT(large, kFlood);
  // Reading again, it is served again.
  publish_burst(*publisher, "burst/large", 1, 1, 256, kFlood);
  auto next = stalled->receive();
  ASSERT_TRUE(next.ok()) << next.error().joined();
  EXPECT_EQ(next->header.value("topic", ""), "burst/large");
  EXPECT_EQ(seq_of(*next), kFlood + 1);
}

TEST_F(MainDeliveryE2eTest, APublisherThatPipelinesAThousandPublishesKeepsItsSession) {
  auto subscriber = login();
  auto publisher = login();
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(subscriber->subscribe({.filter = "piped"}).ok());
  publish_burst(*publisher, "piped", 1000, 1000, 64);
  EXPECT_TRUE(publisher->ping().ok());
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    auto m = subscriber->receive();
    ASSERT_TRUE(m.ok()) << m.error().joined();
    ASSERT_EQ(seq_of(*m), i);
  }
}

}  // namespace
}  // namespace zolt::test
