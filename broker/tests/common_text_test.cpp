#include <gtest/gtest.h>

#include "common/short_copy.h"
#include "common/text.h"

namespace zolt {
namespace {

TEST(TextTest, Utf8Validation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},          {"plain", true},        {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},  {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
  // ASCII is skipped eight bytes at a time: a sequence at every position of a word still counts.
  for (std::size_t at = 0; at <= 20; ++at) {
    for (const auto& [sequence, valid] : cases) {
      std::string text(20, 'a');
      text.insert(at, sequence);
      EXPECT_EQ(is_valid_utf8(text), valid) << at << " " << sequence;
    }
  }
}

TEST(TextTest, LossyRepairReplacesEachBadSequence) {
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(to_valid_utf8("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xc3\xa9"), "\xc3\xa9");
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r a", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space and ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not White_Space
      {"   ", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_whitespace(text), trimmed);
  EXPECT_TRUE(is_blank("\xe2\x80\x83"));
  EXPECT_FALSE(is_blank("."));
}

TEST(TextTest, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace("GET  /x\tHTTP/1.1 "), (Words{"GET", "/x", "HTTP/1.1"}));
  EXPECT_EQ(split_unicode_whitespace("a\xe3\x80\x80" "b\xc2\xa0"), (Words{"a", "b"}));
  EXPECT_EQ(split_unicode_whitespace(" \r "), Words{});
}

// Every length on each side of the fixed-size steps: each byte of the piece lands in place, and
// nothing before or after it is touched.
TEST(TextTest, ShortCopiesWriteExactlyThePiece) {
  std::string source(80, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 50);
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string target(n + 16, '.');
    copy_short(target.data() + 8, source.data() + 3, n);
    EXPECT_EQ(target, std::string(8, '.') + source.substr(3, n) + std::string(8, '.')) << n;
  }
}

}  // namespace
}  // namespace zolt
