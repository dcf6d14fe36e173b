/*
 * Checks the unpadded URL-safe base64 codec in both directions against fixed pairs, then checks
 * that malformed text is refused with an exact message. The pairs cover each remainder of the
 * input length modulo 3 and the symbols '-' and '_'.
 */
#include <gtest/gtest.h>

#include "common/base64url.h"

namespace zolt {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64UrlTest, RoundTripsWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "-__-"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes(plain)), text);
    auto decoded = base64url_decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, bytes(plain));
  }
  // Without padding, 32 bytes are 256 bits and need 43 symbols of 6 bits; 24 bytes fill exactly
  // 32.
  std::vector<std::uint8_t> key(32, 0xAB);
  EXPECT_EQ(base64url_encode(key).size(), 43u);
  std::vector<std::uint8_t> password(24, 1);
  EXPECT_EQ(base64url_encode(password).size(), 32u);
}

TEST(Base64UrlTest, RefusesMalformedText) {
  // Unused bits of the last symbol must be zero: "Zg" encodes "f", while 'h' in "Zh" sets a
  // leftover bit and is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm8=", "Invalid padding"},
      {"Zg==", "Invalid padding"},
      {"Zm9vYg==", "Invalid padding"},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zm9vY=", "Invalid symbol 61, offset 5."},
      {"Zm+v", "Invalid symbol 43, offset 2."},
      {"Zm/v", "Invalid symbol 47, offset 2."},
      {"Z=9v", "Invalid symbol 61, offset 1."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace zolt
