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
  EXPECT_LE(index.kept().second, SubscriptionIndex::Budget{}.bytes);
}

// Many subscriptions over many topics: the kept lists stay within their budget of entries and
// bytes, every list is whole, and each entry is the subscription's one record, not a copy.
TEST(BrokerIndex, KeptListsStayWithinTheirBudgetWhateverTheTopics) {
  const SubscriptionIndex::Budget budget{.entries = 1000, .bytes = 16 << 10};
  SubscriptionIndex index(budget);
  auto a = session("a");
  const std::size_t subscriptions = 300;  // 4.8 KB of entries a list: three kept at most
  for (std::size_t i = 0; i < subscriptions; ++i) index.add(a, "id" + std::to_string(i), "t/#", "");
  auto first = index.match("t/0");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(index.match("t/" + std::to_string(i))->size(), subscriptions);
    const auto [entries, bytes] = index.kept();
    ASSERT_LE(entries, budget.entries);
    ASSERT_LE(bytes, budget.bytes);
  }
  EXPECT_EQ(index.kept().first, 3 * subscriptions);  // t/97, t/98 and t/99
  // The least recently used goes first: after t/97 is used again, a new topic drops t/98.
  auto kept97 = index.match("t/97");
  auto kept99 = index.match("t/99");
  index.match("t/new");
  EXPECT_EQ(index.match("t/97"), kept97);
  EXPECT_EQ(index.match("t/99"), kept99);
  EXPECT_EQ(index.kept().first, 3 * subscriptions);
  EXPECT_EQ(index.match("t/0")->entries.front(), first->entries.front());  // one shared record

  // One list larger than the whole budget is handed out whole and never kept.
  for (std::size_t i = subscriptions; i <= budget.entries; ++i)
    index.add(a, "id" + std::to_string(i), "t/#", "");
  auto huge = index.match("t/x");
  EXPECT_EQ(huge->size(), budget.entries + 1);
  EXPECT_EQ(index.kept().first, 0u);
  EXPECT_NE(index.match("t/x"), huge);
}

// Many sessions on one filter, removed and replaced out of order: each match is exactly the live
// entries in registration order, and the same subscription id on two sessions is two entries.
TEST(BrokerIndex, ManySubscriptionsToOneFilterComeAndGoInAnyOrder) {
  SubscriptionIndex index;
  std::vector<SessionPtr> sessions;
  for (int i = 0; i < 2000; ++i) {
    sessions.push_back(session(("c" + std::to_string(i)).c_str()));
    index.add(sessions.back(), "s", i % 2 ? "t/#" : "t/x", "");
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0) {
      index.remove(*sessions[i], "s", i % 2 ? "t/#" : "t/x");
    } else if (i % 3 != 1) {
      expected.push_back("c" + std::to_string(i) + ":s");
    }
  }
  for (int i = 1; i < 2000; i += 3) {
    index.add(sessions[i], "s", i % 2 ? "t/#" : "t/x", "g");  // replaced: last in order
  }
  for (int i = 1; i < 2000; i += 3) expected.push_back("c" + std::to_string(i) + ":s");
  index.remove(*sessions[0], "s", "t/x");  // already gone: nothing changes
  EXPECT_EQ(ids(*index.match("t/x")), expected);
  EXPECT_EQ(index.size(), expected.size());
  for (int i = 0; i < 2000; ++i) index.remove(*sessions[i], "s", i % 2 ? "t/#" : "t/x");
  EXPECT_TRUE(index.match("t/x")->empty());
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace zolt::broker
