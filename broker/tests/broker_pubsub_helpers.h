// Small helpers shared by the publish/subscribe integration tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker_test_support.h"
#include "protocol/protocol.h"

namespace zolt::broker::test {

using protocol::Record;
using protocol::RecordType;
using zolt::test::ZoltClient;

inline constexpr zolt::test::Timeout kQuiet = std::chrono::milliseconds(250);

// True when nothing arrives within `wait`; a record that does arrive is reported.
inline ::testing::AssertionResult quiet(ZoltClient& client, zolt::test::Timeout wait = kQuiet) {
  auto r = client.receive(wait);
  if (r.ok())
    return ::testing::AssertionFailure()
           << "unexpected " << protocol::record_type_name(r->record_type) << " "
           << r->header.dump();
  if (r.error().joined().find("timed out") == std::string::npos)
    return ::testing::AssertionFailure() << r.error().joined();
  return ::testing::AssertionSuccess();
}

// The next Message, failing the test (and returning an empty record) otherwise.
inline Record next_message(ZoltClient& client) {
  auto r = client.expect(RecordType::Message);
  EXPECT_TRUE(r.ok()) << r.error().joined();
  return r.ok() ? std::move(r).value() : Record{};
}

inline std::uint64_t seq_of(const Record& r) {
  return r.header.value("topicSequence", std::uint64_t{0});
}

// The live session of a client, by its connection id (null once it has left the registry).
inline SessionPtr session_of(Broker& broker, const ZoltClient& client) {
  std::shared_lock lock(broker.state().sessions_mutex);
  auto it = broker.state().sessions.find(client.connection_id());
  return it == broker.state().sessions.end() ? nullptr : it->second;
}

inline std::size_t pending_count(Broker& broker) {
  const PendingLock lock(broker.state());
  return broker.state().pending_deliveries.size();
}

}  // namespace zolt::broker::test
