// The flat header reader must give exactly what the general JSON reader gives, member types
// included, and decline everything outside its simple form so the general reader decides.
#include <gtest/gtest.h>

#include <random>

#include "protocol/flat_header.h"

namespace zolt::protocol {
namespace {

using detail::read_flat_header;

// Same members, same values, same JSON types (an unsigned 1 is not a signed 1 or 1.0).
void expect_same(const Json& a, const Json& b) {
  ASSERT_EQ(a.dump(), b.dump());
  ASSERT_TRUE(a.is_object());
  for (auto it = a.begin(); it != a.end(); ++it) EXPECT_EQ(it->type(), b.at(it.key()).type());
}

TEST(ProtocolFlatHeader, ReadsTheSimpleFormLikeTheGeneralReader) {
  const char* texts[] = {
      R"({})",
      R"( { } )",
      R"({"seq":1,"subscriptionId":"sub-1","topic":"a/b","topicSequence":42})",
      "{\n\t\"a\" :\r 0 , \"b\":true,\"c\":false,\"d\":null}",
      R"({"max":9999999999999999999,"zero":0})",
      R"({"dup":1,"dup":"last"})",
      R"({"":""," spaced key ":"x y"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto flat = read_flat_header(text);
    ASSERT_TRUE(flat.has_value());
    expect_same(*flat, Json::parse(text));
  }
}

TEST(ProtocolFlatHeader, DeclinesEverythingElse) {
  const char* texts[] = {
      R"([])",
      R"("text")",
      R"({"a":{"b":1}})",
      R"({"a":[1]})",
      R"({"a":-1})",
      R"({"a":1.5})",
      R"({"a":1e3})",
      R"({"a":01})",
      R"({"a":18446744073709551616})",
      R"({"a":99999999999999999999})",
      R"({"esc\"aped":1})",
      R"({"a":"line\nbreak"})",
      "{\"a\":\"caf\xC3\xA9\"}",
      "{\"a\":\"\x7F\"}",
      "{\"a\":\"\x01\"}",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":1}x)",
      R"({"a":1} {})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":1)",
      R"({a:1})",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_flat_header(text).has_value());
  }
}

// Long keys and values are scanned many bytes at a time: a refused byte is seen wherever it sits,
// before, inside or after a block, and a plain long text still reads back whole.
TEST(ProtocolFlatHeader, LongTextsAreCheckedAtEveryPosition) {
  const std::string plain(40, 'k');
  for (const char refused : {'\x01', '\x1F', '\x7F', '\x80', '\xC3', '\xFF', '\\'}) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = refused;
      SCOPED_TRACE(testing::Message()
                   << "byte " << static_cast<int>(static_cast<unsigned char>(refused)) << " at "
                   << at);
      EXPECT_FALSE(read_flat_header("{\"" + text + "\":1}").has_value());
      EXPECT_FALSE(read_flat_header("{\"k\":\"" + text + "\"}").has_value());
    }
  }
  const std::string text = "{\"" + plain + "\":\"" + plain + "/" + plain + "\"}";
  auto flat = read_flat_header(text);
  ASSERT_TRUE(flat.has_value());
  expect_same(*flat, Json::parse(text));
}

// Random byte edits of typical headers: whatever the fast reader accepts, the general reader
// must accept with the same result.
TEST(ProtocolFlatHeader, AgreesWithTheGeneralReaderOnEditedHeaders) {
  const std::string seeds[] = {
      R"({"seq":17,"subscriptionId":"s-1","topic":"bench/x/1","topicSequence":123456})",
      R"({"publisherSequence":9,"publisherSessionId":"p","requestId":"c12","topic":"a/b"})",
  };
  const std::string alphabet = "{}[]\":,0123456789-+.eE tfnrulas\\\n";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      text[at] = alphabet[rng() % alphabet.size()];
    }
    auto flat = read_flat_header(text);
    if (!flat) continue;
    SCOPED_TRACE(text);
    Json general;
    ASSERT_NO_THROW(general = Json::parse(text));
    expect_same(*flat, general);
  }
}

}  // namespace
}  // namespace zolt::protocol
