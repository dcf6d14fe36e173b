// The subscription index keeps a topic's match list between publishes; every add and remove must
// show in the next match, and a list already handed out must stay as it was.
#include <gtest/gtest.h>

#include "broker/state.h"

namespace zolt::broker {
namespace {

SessionPtr session(const char* id) {
  return std::make_shared<Session>(nullptr, asio::ip::tcp::endpoint{}, id);
}

std::vector<std::string> ids(const SubscriptionIndex::Matches& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.session->connection_id + ":" + m.subscription_id);
  return out;
}

TEST(BrokerIndex, KeptMatchListsFollowEveryAddAndRemove) {
  SubscriptionIndex index;
  auto a = session("a");
  auto b = session("b");
  index.add(a, "s1", "x/+", "");
  auto first = index.match("x/y");
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"a:s1"}));
  EXPECT_EQ(index.match("x/y"), first);  // kept: the same list, not a new walk

  index.add(b, "s2", "x/#", "");
  auto second = index.match("x/y");
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"a:s1", "b:s2"}));
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"a:s1"}));  // handed out: unchanged

  index.add(a, "s1", "x/+", "group");  // replaced: moves to the end of the order
  auto replaced = index.match("x/y");
  EXPECT_EQ(ids(*replaced), (std::vector<std::string>{"b:s2", "a:s1"}));
  EXPECT_EQ(replaced->back().share_group, "group");

  index.remove(*b, "s2", "x/#");
  EXPECT_EQ(ids(*index.match("x/y")), (std::vector<std::string>{"a:s1"}));
  index.remove(*a, "s1", "x/+");
  EXPECT_TRUE(index.match("x/y")->empty());
  EXPECT_EQ(index.size(), 0u);
}

TEST(BrokerIndex, MatchesStayRightWhenTheKeptListsStartOver) {
  SubscriptionIndex index;
  auto a = session("a");
  index.add(a, "s", "t/#", "");
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(index.match("t/" + std::to_string(i))->size(), 1u);
  EXPECT_EQ(index.match("t/9999")->size(), 1u);
}

}  // namespace
}  // namespace zolt::broker
