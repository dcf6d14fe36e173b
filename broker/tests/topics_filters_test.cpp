/*
 * Runs tables of cases through the topic rules: which texts are valid names or filters, which
 * topics a filter matches, and which filters an entry covers. Each test loops over its own table
 * and shares no state with the others. The checks are EXPECTs that print their row, so one wrong
 * row does not hide the rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "topics/topics.h"

namespace zolt::topics {
namespace {

struct NameCase {
  // A std::string rather than a char pointer, so the row built with an explicit length of 3 keeps
  // its embedded NUL instead of ending at "a".
  std::string text;
  bool name;
  bool filter;
};

TEST(TopicsFilters, NamesAndFilters) {
  // 200 bytes in all, below the limit of 256 that the first two rows pin down.
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xc3\xa9";  // é
  // Only the first level may be empty, so "/a" passes while "/", "a/" and "//a" fail. A wildcard
  // must fill its level, and "#" must also be the last one.
  const NameCase cases[] = {
      {std::string(256, 'a'), true, true},
      {std::string(257, 'a'), false, false},
      {"", false, false},
      {two_byte_100, true, true},
      {"a/b", true, true},
      {"/a", true, true},
      {"/", false, false},
      {"a/", false, false},
      {"a//b", false, false},
      {"//a", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/./b", false, false},
      {"a/../b", false, false},
      {".a/a./...", true, true},
      {"a\tb", false, false},
      {"a/\x7f", false, false},
      {"a/x\xc2\x85y", false, false},   // U+0085, a C1 control
      {"a/\xc2\x9f", false, false},      // U+009F
      {"a/\xc2\xa0", true, true},        // U+00A0 is ordinary
      {std::string("a\0b", 3), false, false},
      {"a/\xff", false, false},          // not UTF-8
      {"a/\xc0\xaf", false, false},      // overlong "/"
      {"a/\xed\xa0\x80", false, false},  // a surrogate
      {"a/\xe2\x82", false, false},      // truncated
      {"a/\xf0\x9f\x98\x80/+", false, true},
      {"\xe6\x97\xa5/\xf0\x9f\x98\x80", true, true},
      {"A/b", true, true},
      {"a/b+c", false, false},
      {"a/#", false, true},
      {"+", false, true},
      {"#", false, true},
      {"a/+/c", false, true},
      {"+/+", false, true},
      {"/+", false, true},
      {"/#", false, true},
      {"a/#/b", false, false},
      {"#/a", false, false},
      {"a/b#", false, false},
      {"a+/b", false, false},
      {"a/+b", false, false},
      {"x#y", false, false},
      {"++", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_topic_name(c.text), c.name) << "name " << c.text;
    EXPECT_EQ(is_valid_topic_filter(c.text), c.filter) << "filter " << c.text;
  }
}

TEST(TopicsFilters, Matches) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  };
  // "#" also matches its parent level, so "a/#" takes "a" but not "ab". "+" takes exactly one
  // level, even an empty one: "+/a" matches "/a", while "+" alone does not, as "/a" has two
  // levels.
  const Case cases[] = {
      {"a/#", "a", true},
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"#", "a", true},
      {"#", "/x", true},
      {"#", "a/b/c", true},
      {"a/+", "a/b", true},
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"+/a", "/a", true},
      {"+/+", "/a", true},
      {"+", "/a", false},
      {"/#", "/x", true},
      {"/#", "x", false},
      {"A/b", "a/b", false},
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"+/b/#", "x/b", true},
      {"+/+/+/+", "site/1/temp/now", true},
      {"a//b", "a//b", false},  // invalid on both sides
      {"#", "a/+", false},      // an invalid name is matched by nothing
      {"a/#/b", "a/x/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topic_matches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
  }
}

TEST(TopicsFilters, Covers) {
  struct Case {
    const char* entry;
    const char* filter;
    bool covers;
  };
  // Covering compares text, not the topics matched. A final "#" covers what starts with the text
  // before it, so "a/#" covers "a/" but not "a". Without one the two must be equal: "a/+" does not
  // cover "a/b", and the "#" in "#x" is an ordinary character.
  const Case cases[] = {
      {"#", "anything/at/all", true},
      {"#", "+", true},
      {"a/#", "a/x/y", true},
      {"a/#", "a/", true},
      {"a/#", "a/+", true},
      {"a/#", "a/#", true},
      {"a/#", "a", false},
      {"a/+", "a/+", true},
      {"a/+", "a/b", false},
      {"a/+/#", "a/+/x", true},
      {"a/+/#", "a/b/x", false},
      {"ab#", "abc", true},
      {"ab#", "ab", true},
      {"ab#", "a", false},
      {"#x", "#x", true},
      {"#x", "ax", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_covers(c.entry, c.filter), c.covers) << c.entry << " covers " << c.filter;
  }
}

}  // namespace
}  // namespace zolt::topics
