/*
 * Checks that two 32-byte random draws differ, and that moving a secret string empties its source
 * and clearing it leaves nothing to view.
 */
#include <gtest/gtest.h>

#include "common/secure.h"

namespace zolt {
namespace {

TEST(SecureTest, RandomBytesDiffer) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(SecureTest, SecretBufferMovesAndClears) {
  SecretString s(std::string("hunter2"));
  SecretString t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view(), "hunter2");
  t.clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace zolt
