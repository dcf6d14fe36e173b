// The session writer over 127.0.0.1: a burst gathered into one write sends exactly what writing
// one record at a time would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "broker_pubsub_helpers.h"

namespace zolt::broker::test {
namespace {

const Principal kPub{"cp", "pub", "pub-password", {"#"}, {"#"}};
const Principal kSub{"cs", "sub", "sub-password", {}, {"#"}};

// A Pong that echoes a long requestId passes the header limit and cannot be encoded: it ends the
// writer, but the Messages queued before it in the same burst still reach the subscriber.
TEST(BrokerWriter, RecordsQueuedBeforeAnUnencodableOneAreWritten) {
  Broker broker(Mode::kPlain, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "w"}).ok());
  SessionPtr session = session_of(broker, *sub);
  ASSERT_TRUE(session);
  // `sub` reads nothing yet: once its socket is full the writer is stuck on one write and what
  // follows waits in the queue for the next burst. A queue this full is one no longer drained,
  // with room left for a few small records.
  const std::string big(60000, 'b');
  const std::size_t stuck = session->outbound->budget() - 8 * big.size();
  std::uint64_t published = 0;
  while (session->outbound->queued_bytes() < stuck && published < 2000) {
    ASSERT_TRUE(pub->publish("w", big).ok());
    ++published;
  }
  ASSERT_GE(session->outbound->queued_bytes(), stuck);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pub->publish("w", "small").ok());
    ++published;
  }
  // The last Message may still be in a direct write by the publisher's thread when its PubAck
  // arrives; once that ends nothing moves while `sub` reads nothing.
  ASSERT_TRUE(broker.eventually([&] {
    const std::size_t before = session->outbound->size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return session->outbound->size() == before;
  }));
  const std::size_t queued = session->outbound->size();
  const std::size_t limit = broker.state().config.limits.max_header_bytes;
  // The Ping fits the limit; its Pong, which adds "timestamp", does not.
  ASSERT_TRUE(sub->send(RecordType::Ping, {{"requestId", std::string(limit - 20, 'r')}}).ok());
  ASSERT_TRUE(broker.eventually([&] { return session->outbound->size() == queued + 1; }));

  for (std::uint64_t i = 1; i <= published; ++i) {
    auto m = sub->receive();
    ASSERT_TRUE(m.ok()) << "message " << i << " of " << published << ": " << m.error().joined();
    ASSERT_EQ(m->record_type, RecordType::Message) << m->header.dump();
    ASSERT_EQ(seq_of(*m), i);
  }
  EXPECT_TRUE(quiet(*sub));
}

// A released subscriber connection read and written by the test itself, so that it can stop
// reading while it still sends.
class RawSubscriber {
 public:
  explicit RawSubscriber(zolt::test::ReleasedConnection c)
      : fd_(c.fd), cipher_(std::move(*c.stream_cipher)), inbound_(std::move(c.inbound)) {}
  ~RawSubscriber() { ::close(fd_); }

  Status send(RecordType type, Json header) {
    auto bytes = protocol::encode_record(protocol::kStreamMagic, type, std::move(header), "",
                                         &cipher_, 65535, 1 << 20);
    if (!bytes.ok()) return bytes.error().to_error();
    if (::send(fd_, bytes->data(), bytes->size(), MSG_NOSIGNAL) != ssize_t(bytes->size()))
      return Error("send");
    return {};
  }

  // The next record, read as it arrives; an error after five seconds without one.
  Result<Record> receive() {
    for (;;) {
      if (inbound_.size() >= protocol::kPrefixSize) {
        auto total = protocol::check_stream_prefix(inbound_, 65535, 1 << 20);
        if (!total.ok()) return total.error().to_error();
        if (inbound_.size() >= *total) {
          auto record = protocol::decode_record(protocol::kStreamMagic,
                                                std::string_view(inbound_).substr(0, *total),
                                                &cipher_, 65535, 1 << 20);
          inbound_.erase(0, *total);
          if (!record.ok()) return record.error().to_error();
          return std::move(record).value();
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return Error("timed out");
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return Error("connection closed");
      inbound_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  protocol::RecordCipher cipher_;
  std::string inbound_;
};

// A subscriber that stops reading leaves records the connection did not take, some of them
// sealed and half written by the publisher's thread, to its writer; as it reads again, records
// written directly and by the writer alternate. Every Message arrives once and in order, each
// Pong where it was asked for, and the stream's sequence numbers have no gap.
TEST(BrokerWriter, DirectAndQueuedWritesKeepOrderAndSequenceNumbers) {
  Broker broker(Mode::kAesOnly, {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub_client = broker.login(kSub);
  ASSERT_TRUE(pub && sub_client);
  ASSERT_TRUE(sub_client->subscribe({.filter = "d"}).ok());
  auto released = sub_client->release();
  ASSERT_TRUE(released.ok()) << released.error().joined();
  SessionPtr sub_session = session_of(broker, *sub_client);
  RawSubscriber sub(std::move(released).value());

  const std::string payload(60000, 'd');
  std::uint64_t published = 0;
  std::uint64_t next_topic_sequence = 1;
  std::optional<std::uint64_t> last_seq;
  std::size_t pongs = 0;
  // Reads `messages` Messages and, when `pong`, the one Pong among them.
  auto read = [&](std::uint64_t messages, bool pong) -> ::testing::AssertionResult {
    for (std::uint64_t got = 0; got < messages || pong;) {
      auto r = sub.receive();
      if (!r.ok()) return ::testing::AssertionFailure() << r.error().joined();
      const std::uint64_t seq = r->header.value("seq", std::uint64_t{0});
      if (last_seq && seq != *last_seq + 1)
        return ::testing::AssertionFailure() << "seq " << seq << " after " << *last_seq;
      last_seq = seq;
      if (r->record_type == RecordType::Pong) {
        ++pongs;
        pong = false;
        continue;
      }
      if (r->record_type != RecordType::Message || seq_of(*r) != next_topic_sequence ||
          r->payload != payload)
        return ::testing::AssertionFailure()
               << "expected message " << next_topic_sequence << ", got " << r->header.dump();
      ++next_topic_sequence;
      ++got;
    }
    return ::testing::AssertionSuccess();
  };
  for (int round = 0; round < 3; ++round) {
    // Until the connection stops taking records and a few wait for the writer, far below the
    // queue's budget; the first of them were written by the publisher's thread.
    for (int i = 0; i < 1000 && sub_session->outbound->size() < 4; ++i, ++published)
      ASSERT_TRUE(pub->publish("d", payload).ok());
    ASSERT_GE(sub_session->outbound->size(), 4u);
    // Asked while the writer holds what the subscriber has not read: answered behind it.
    ASSERT_TRUE(sub.send(RecordType::Ping, {{"requestId", "p" + std::to_string(round)}}).ok());
    ASSERT_TRUE(read(published - (next_topic_sequence - 1), true));
  }
  EXPECT_EQ(next_topic_sequence - 1, published);
  EXPECT_EQ(pongs, 3u);
}

// Subscribers that leave while publishers write to them, their descriptors taken at once by new
// connections: no record meant for a closed session reaches the connection that reuses its
// descriptor, which would break its handshake, and the broker serves on.
TEST(BrokerWriter, AClosedSessionsDescriptorIsNeverWrittenAgain) {
  Broker broker(Mode::kAesOnly, {kPub, kSub});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 2; ++t) {
    publishers.emplace_back([&] {
      auto pub = broker.login(kPub);
      if (!pub) {
        ++failures;
        return;
      }
      while (!stop.load())
        if (!pub->publish("c", std::string(500, 'c')).ok()) ++failures;
    });
  }
  for (int i = 0; i < 40; ++i) {
    auto sub = broker.login(kSub);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->subscribe({.filter = "c"}).ok());
    ASSERT_TRUE(sub->expect(RecordType::Message).ok());
    sub->disconnect();
    // Likely given the descriptor just closed on the broker's side.
    auto next = broker.connect();
    ASSERT_TRUE(next);
    auto hello = next->hello();
    ASSERT_TRUE(hello.ok()) << hello.error().joined();
    EXPECT_TRUE(quiet(*next, std::chrono::milliseconds(20)));
  }
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zolt::broker::test
