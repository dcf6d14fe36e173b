// The session writer over 127.0.0.1: a burst gathered into one write sends exactly what writing
// one record at a time would.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zolt::broker::test
