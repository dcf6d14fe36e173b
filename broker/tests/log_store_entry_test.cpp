/*
 * Follows a log event from capture to its stored JSON line and back. An event becomes either a
 * LogEntry or a PackedEntry; both must give the same line, and capture is where redaction, UTF-8
 * repair and the replacement of repeated names happen. A lower bound on the line's length is
 * checked against the rendered line. The reading side accepts only a complete entry, and a second
 * JSON form serves the portal with sorted members and a 64-bit timestamp limit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log_store/store_internal.h"
#include "log_store_test_support.h"

namespace zolt::log_store {
namespace {

using events::Field;
using events::Level;

LogEntry capture(std::string_view message, std::vector<Field> fields,
                 std::int64_t ms = 1'709'942'400'123, Level level = Level::kInfo,
                 std::string_view target = "zolt_broker::broker") {
  const events::Event event{level, target, message, fields};
  return make_log_entry(event, std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

TEST(LogCapture, FieldsRenderedRedactedAndRepaired) {
  const std::uint8_t bytes[] = {0x00, 0xab};
  // Names holding "password" or "token", in upper or lower case, lose their value whatever its
  // type, while "key" and "privateKey" keep theirs. Of the two dup fields the later wins. A byte
  // that is not valid UTF-8, in a name or a value, becomes U+FFFD, the bytes ef bf bd.
  const LogEntry entry = capture(
      "ZOLT client connected",
      {{"client_id", "sensor-1"}, {"Password", "hunter2"}, {"api_TOKEN", "t"},
       {"auth_token_id", 7}, {"privateKey", "visible"}, {"key", "k"}, {"raw", events::Bytes{bytes}},
       {"empty", events::Bytes{}}, {"n", 3.0}, {"dup", "first"}, {"dup", "second"},
       {"bad\xff", "caf\xc3"}});
  EXPECT_EQ(entry.message, "ZOLT client connected");
  EXPECT_EQ(entry.level, "INFO");
  EXPECT_EQ(entry.target, "zolt_broker::broker");
  EXPECT_EQ(entry.timestampMs, 1'709'942'400'123u);
  const std::map<std::string, std::string> expected = {
      {"client_id", "sensor-1"}, {"Password", "<redacted>"}, {"api_TOKEN", "<redacted>"},
      {"auth_token_id", "<redacted>"}, {"privateKey", "visible"}, {"key", "k"},
      {"raw", "[00 ab]"}, {"empty", "[]"}, {"n", "3.0"}, {"dup", "second"},
      {"bad\xef\xbf\xbd", "caf\xef\xbf\xbd"}};
  EXPECT_EQ(entry.fields, expected);
}

TEST(LogCapture, MessageAndClockEdges) {
  const LogEntry silent = capture("", {{"a", "b"}}, -5);
  EXPECT_EQ(silent.message, "");
  EXPECT_EQ(silent.fields.count("message"), 0u);
  EXPECT_EQ(silent.timestampMs, 0u);  // clock before 1970
  // A field named "message" emitted after the message replaces it, as any repeated name does.
  EXPECT_EQ(capture("original", {{"message", "override"}}).message, "override");
  EXPECT_EQ(capture("line\xc0", {}).message, "line\xef\xbf\xbd");
}

// The writer's line comes from the packed capture; it must be the general form's stored line
// whether the field names are literals (whose order each thread remembers) or built at run time,
// on the first capture and on later ones.
TEST(LogCapture, PackedLineIsTheStoredLineOfTheEntry) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  // Names sort by bytes, so "A" comes before "a", and the last of a repeated name wins: the third
  // list gives A, then a, then b = 3, with the message "last". The lists run on one thread, so an
  // order remembered for one must not leak into the next, such as the second, whose names are the
  // first two of the first list.
  const std::vector<std::vector<Field>> lists = {
      {{"direction", "sent"},
       {"remote", "[2001:db8::1]:50123"},
       {"remote_ip", "2001:db8::1"},
       {"remote_port", 50123},
       {"client_id", "<unauthenticated>"},
       {"encrypted", true},
       {"path", "C:\\dir"},  // bare on the console, yet escaped in JSON
       {"note", "a b=c"},    // quoted on the console, yet plain in JSON
       {"topic", "t\"\\\n\x01\xc3\xa9"}},
      {{"direction", "sent"}, {"remote", "[2001:db8::1]:50123"}},  // the same names, fewer
      {{"b", 1}, {"message", "first"}, {"a", 2}, {"b", 3}, {"message", "last"}, {"A", "\xff"}},
      {{"b", 1}, {"message", "first"}, {"a", 2}, {"b", 3}, {"message", "last"}},  // no repair
      {{"message", "only"}},
      {{"zeta", ""}, {"Password", "x"}, {"alpha", events::Bytes{}}},
  };
  std::vector<std::string> names;  // run-time copies of every name, stable while in use
  for (const auto& list : lists) {
    for (const auto& field : list) names.emplace_back(field.name);
  }
  std::size_t next = 0;
  for (const auto& list : lists) {
    std::vector<Field> built;
    for (const auto& field : list) {
      built.push_back(field);
      // The field was copied from a literal one, so both its name and its flag have to change. The
      // name points into names, which is filled beforehand so that no growth moves its strings.
      built.back().name = names[next++];
      built.back().literal = false;
    }
    const events::Event general{Level::kInfo, "zolt_broker", "msg", built};
    const std::string expected = *make_log_entry(general, now).to_stored_line();
    for (int round = 0; round < 3; ++round) {
      PackedEntry packed;
      pack_event(packed, events::Event{Level::kInfo, "zolt_broker", "msg", list}, now);
      std::string line;
      append_stored_line(line, packed);
      EXPECT_EQ(line, expected) << round;
    }
  }
}

// The writer and the producers turn entries away by this bound without rendering their lines, so
// it must never pass the line's length; where no text needs an escape it is the length.
TEST(LogCapture, StoredLineBoundIsALowerBoundOfTheLine) {
  // A packed entry with the claim made for it: exact means the bound equals the line's length,
  // otherwise it has to be strictly less.
  struct Case {
    std::string label;
    PackedEntry packed;
    bool exact;
  };
  std::vector<Case> cases;
  // Packs in place, after the push. The entry is gone when the lambda returns while its line is
  // rendered in the last loop, so the packed form has to carry its own text, also when the vector
  // grows and moves it.
  const auto from_entry = [&cases](std::string label, unsigned __int128 ms, std::string message,
                                   std::map<std::string, std::string> fields, bool exact) {
    const LogEntry entry{ms, "INFO", "zolt_broker::broker", std::move(message), std::move(fields)};
    cases.push_back({std::move(label), {}, exact});
    pack_entry(cases.back().packed, entry);
  };
  const auto from_event = [&cases](std::string label, std::string_view message,
                                   std::vector<Field> fields, bool exact) {
    cases.push_back({std::move(label), {}, exact});
    pack_event(cases.back().packed, events::Event{Level::kWarn, "zolt_broker", message, fields},
               std::chrono::system_clock::time_point(std::chrono::milliseconds(1'709'942'400'123)));
  };
  // The digit count is what the timestamp adds to the length: 2^64 has 20 digits like 2^64 - 1,
  // 10^20 is the first with 21, and 2^128 - 1 has 39. 10^20 is built as a product because it does
  // not fit a 64-bit literal.
  const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
  const unsigned __int128 ten_to_20 = static_cast<unsigned __int128>(10'000'000'000) * 10'000'000'000;
  const std::pair<const char*, unsigned __int128> timestamps[] = {
      {"0", 0},
      {"9", 9},
      {"10", 10},
      {"2^64 - 1", two_to_64 - 1},
      {"2^64", two_to_64},
      {"10^20 - 1", ten_to_20 - 1},
      {"10^20", ten_to_20},
      {"2^128 - 1", ~static_cast<unsigned __int128>(0)}};
  for (const auto& [label, ms] : timestamps) from_entry(label, ms, "m", {}, true);
  std::map<std::string, std::string> many;
  for (int i = 0; i < 70; ++i) many["name" + std::to_string(i)] = std::string(i, 'v');
  from_entry("empty texts", 5, "", {{"", ""}}, true);
  from_entry("seventy fields", 5, "m", many, true);
  // DEL and multi-byte characters are stored as they are, so they leave the bound exact.
  from_entry("non-ASCII", 5, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\x7f", {{"\xc3\xa9", "\xe2\x82\xac"}},
             true);
  from_entry("escaped message", 5, "q\"b\\ \n\x01", {}, false);
  from_entry("escaped name", 5, "m", {{"a\tb", "v"}}, false);
  from_entry("escaped value", 5, "m", {{"a", std::string("\0", 1)}}, false);
  from_event("plain event", "ZOLT communication", {{"direction", "sent"}, {"remote_port", 50123}},
             true);
  // The bound must leave out the first b, whose value never reaches the line.
  from_event("repeated names", "m", {{"b", "1"}, {"a", "2"}, {"b", "three"}}, true);
  from_event("message from a field", "original", {{"message", "replaced"}, {"k", "v"}}, true);
  // Redaction and repair come before the count: hunter2 counts as its 10-byte replacement, and a
  // bad byte as the 3 bytes of U+FFFD.
  from_event("repaired and redacted", "bad\xff", {{"password", "hunter2"}, {"x\xfe", "\xc3"}},
             true);
  from_event("escaped event", "two\nlines", {{"path", "C:\\dir"}}, false);
  for (const auto& c : cases) {
    std::string line;
    append_stored_line(line, c.packed);
    if (c.exact) {
      EXPECT_EQ(stored_line_bound(c.packed), line.size()) << c.label;
    } else {
      EXPECT_LT(stored_line_bound(c.packed), line.size()) << c.label;
    }
  }
}

TEST(LogEntryJson, StoredLineByteForByte) {
  LogEntry entry;
  entry.timestampMs = 1'709'942'400'123;
  entry.level = "WARN";
  entry.target = "zolt_broker";
  entry.message = "ZOLT TCP session ended with error";
  // The map puts error before remote, whatever order they are given in; the five outer members
  // keep a fixed order.
  entry.fields = {{"remote", "192.0.2.10:51544"}, {"error", "connection limit reached"}};
  EXPECT_EQ(*entry.to_stored_line(),
            R"({"timestampMs":1709942400123,"level":"WARN","target":"zolt_broker",)"
            R"("message":"ZOLT TCP session ended with error","fields":{"error":)"
            R"("connection limit reached","remote":"192.0.2.10:51544"}})");

  entry.message = std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f \xc3\xa9", 16) + '\0';
  entry.fields.clear();
  entry.timestampMs = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(*entry.to_stored_line(),
            "{\"timestampMs\":340282366920938463463374607431768211455,\"level\":\"WARN\","
            "\"target\":\"zolt_broker\",\"message\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f"
            "\x7f \xc3\xa9\\u0000\",\"fields\":{}}");

  // Repair belongs to capture. An entry filled by hand can still hold invalid UTF-8, and then no
  // line is made.
  entry.target = "bad\xff";
  auto refused = entry.to_stored_line();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "serialize retained log event");
}

TEST(LogEntryJson, ReadsBackStoredLinesOnly) {
  const std::string good =
      R"({"timestampMs":5,"level":"INFO","target":"t","message":"m","fields":{"a":"1"}})";
  const auto entry = LogEntry::from_json(good);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->timestampMs, 5u);
  EXPECT_EQ(entry->fields.at("a"), "1");
  EXPECT_EQ(LogEntry::from_json(*entry->to_stored_line()), entry);

  // Member order, unknown members and outer blanks do not matter; a missing, repeated or wrongly
  // typed member does, as does text after the object. Timestamps read back up to 2^64 - 1, less
  // than the 128 bits that can be written.
  const std::pair<std::string, bool> cases[] = {
      {R"(  {"fields":{},"message":"m","target":"t","level":"INFO","timestampMs":0,"x":[1]} )", true},
      {R"({"timestampMs":18446744073709551615,"level":"I","target":"t","message":"","fields":{}})", true},
      {R"({"timestampMs":18446744073709551616,"level":"I","target":"t","message":"","fields":{}})", false},
      {R"({"timestampMs":5,"level":"INFO","message":"m","fields":{}})", false},
      {R"({"timestampMs":5,"level":"INFO","level":"WARN","target":"t","message":"m","fields":{}})", false},
      {R"({"timestampMs":-1,"level":"INFO","target":"t","message":"m","fields":{}})", false},
      {R"({"timestampMs":1.5,"level":"INFO","target":"t","message":"m","fields":{}})", false},
      {R"({"timestampMs":"5","level":"INFO","target":"t","message":"m","fields":{}})", false},
      {R"({"timestampMs":5,"level":3,"target":"t","message":"m","fields":{}})", false},
      {R"({"timestampMs":5,"level":"INFO","target":"t","message":"m","fields":{"a":1}})", false},
      {R"({"timestampMs":5,"level":"INFO","target":"t","message":"m","fields":[]})", false},
      {R"({"timestampMs":5,"level":"INFO","target":"t","message":"m","fields":{}} x)", false},
      {R"({"timestampMs":5,"level":"INFO","target":"t","message":"m","fields":{}}{})", false},
      {R"({"timestampMs":5,"level":"INFO","target":"t","message":"m","fields":{})", false},
      {"", false},
      {"   ", false},
      {"[]", false},
  };
  for (const auto& [line, reads] : cases) {
    EXPECT_EQ(LogEntry::from_json(line).has_value(), reads) << line;
  }
}

TEST(LogEntryJson, PortalFormSortedAndBounded) {
  LogEntry entry;
  entry.timestampMs = 7;
  entry.level = "INFO";
  entry.target = "t";
  entry.message = "m";
  entry.fields = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(entry.to_json()->dump(),
            R"({"fields":{"a":"1","b":"2"},"level":"INFO","message":"m","target":"t","timestampMs":7})");
  // One past the 64-bit maximum: this form fails where the stored line would still be written.
  entry.timestampMs = static_cast<unsigned __int128>(1) << 64;
  EXPECT_FALSE(entry.to_json());
}

}  // namespace
}  // namespace zolt::log_store
