/*
 * Checks that a request id lookup falls back to an empty string, a required-field lookup fails
 * with an error naming the key, and the clock counts Unix milliseconds.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "protocol/protocol.h"

namespace zolt::protocol {
namespace {

TEST(ProtocolHeader, RequestId) {
  // A number, an absent key and a non-object header all read the same as an empty id, so a caller
  // cannot tell them apart.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"requestId", "r1"}}, "r1"},
      {Json{{"requestId", ""}}, ""},
      {Json{{"requestId", 7}}, ""},
      {Json{{"other", "x"}}, ""},
      {Json::array({"requestId"}), ""},
      {Json("requestId"), ""},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(header_request_id(header), expected) << header;
}

TEST(ProtocolHeader, RequireStrField) {
  const Json object{{"topic", " a "}, {"empty", ""}, {"number", 1}, {"null", nullptr}};
  auto topic = require_str_field(object, "topic");
  ASSERT_TRUE(topic.ok());
  EXPECT_EQ(topic.value(), " a ");  // not trimmed
  // An empty string counts as missing, though the blanks in " a " pass.
  for (const char* key : {"empty", "number", "null", "absent"}) {
    auto r = require_str_field(object, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().message(), std::string("missing ") + key);
  }
  auto not_object = require_str_field(Json::array({"topic"}), "topic");
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().message(), "missing topic");
}

TEST(ProtocolHeader, UnixTimeMs) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = unix_time_ms();
  // Seconds would fall below this bound; microseconds would overshoot the one-minute allowance
  // below.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60'000);
}

}  // namespace
}  // namespace zolt::protocol
