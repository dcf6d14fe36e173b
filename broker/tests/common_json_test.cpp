#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "common/json.h"
#include "support/python.h"

namespace zolt {
namespace {

const Json kDocument = Json::parse(R"({
  "zeta": 1, "Alpha": [true, false, null, -7, 18446744073709551615],
  "text": "quote \" back \\ tab \t nl \n bell \u0007 del \u007f e\u00e9 \ud83d\ude00 slash /",
  "nested": {"b": {}, "a": [], "\u00e9": "x", "B": 0.5}
})");

TEST(JsonTest, CompactWriterSortsAndEscapesMinimally) {
  auto text = write_compact_json(Json::parse(R"({"b":1,"a":"x\u0001y","A":[1,2]})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"A":[1,2],"a":"x\u0001y","b":1})");
}

TEST(JsonTest, AppendStringMatchesWriter) {
  const std::string s = kDocument["text"].get<std::string>();
  std::string out;
  append_json_string(out, s);
  EXPECT_EQ(out, Json(s).dump());
  // Texts are scanned eight bytes at a time: each character that needs care, at every position
  // of a word and across word boundaries.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9"}) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text(20, 'a');
      text.insert(at, special);
      out.clear();
      append_json_string(out, text);
      EXPECT_EQ(out, Json(text).dump()) << at;
    }
  }
}

TEST(JsonTest, InvalidUtf8IsAnError) {
  EXPECT_FALSE(write_compact_json(Json(std::string("\xff"))).ok());
}

// Python's json module is an independent writer: sort_keys with compact separators and
// ensure_ascii off must give the same bytes.
TEST(JsonTest, MatchesPythonJsonDumps) {
  auto ours = write_compact_json(kDocument);
  ASSERT_TRUE(ours.ok());
  const std::string python = test::run_python(
      "import json,sys\n"
      "doc=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "sys.stdout.buffer.write(json.dumps(doc,sort_keys=True,separators=(',',':'),"
      "ensure_ascii=False).encode('utf-8'))\n",
      *ours);
  EXPECT_EQ(python, *ours);
}

TEST(JsonTest, NestingScanCountsOnlyArraysAndObjectsOutsideStrings) {
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  const std::string beyond = "{\"a\":" + at_limit + "}";
  const struct {
    std::string text;
    bool within;
  } cases[] = {
      {at_limit, true},
      {beyond, false},
      {"[\"" + std::string(500, '[') + "\"]", true},      // brackets inside a string
      {"[\"\\\"" + std::string(500, '{') + "\"]", true},  // after an escaped quote
      {std::string(1000, ']') + at_limit, true},          // stray closers never go below 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text_nesting_within(c.text, 128), c.within) << c.text.size();
  EXPECT_FALSE(json_text_nesting_within("[[[]]]", 2));
}

}  // namespace
}  // namespace zolt
