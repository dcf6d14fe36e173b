// The scope rules of management services: the byte glob, the level-wise topic patterns and the
// whole-principal check in its order.
#include <gtest/gtest.h>

#include "management/scope.h"

namespace zolt::management {
namespace {

TEST(ManagementScopeTest, GlobMatchesBytesWithStarAsAnyRun) {
  // The pattern must cover the whole value, and case counts. For "a*c" against "abcbc" the star
  // has to retry: stopping at the first "c" leaves "bc" over, so it grows to take "bcb". "*" still
  // matches "a*b" because the star meets "a" first and acts as a wildcard, which then swallows the
  // later star; in "a*" it meets the star directly.
  struct Case {
    const char* pattern;
    const char* value;
    bool matches;
  } cases[] = {
      {"dev-*", "dev-1", true},
      {"dev-*", "dev-", true},
      {"dev-*", "dev-a-b", true},
      {"dev-*", "Dev-1", false},
      {"dev-*", "xdev-1", false},
      {"*", "anything", true},
      {"*", "", true},
      {"", "", true},
      {"**", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "acb", false},
      {"a*c", "abcbc", true},
      // A "*" facing a "*" in the value is consumed literally and never becomes a star.
      {"a*", "a*b", false},
      {"a*", "axb", true},
      {"*", "a*b", true},
      {"*b*", "aaab", true},
      {"exact", "exact", true},
      {"exact", "exac", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.value), c.matches) << c.pattern << " vs " << c.value;
  }
  // An empty pattern list allows nothing. Otherwise one matching pattern is enough, and the last
  // argument names the field in the message.
  EXPECT_EQ(check_pattern_scope({}, "x", "client ID").error().message(),
            "client ID is outside the service scope");
  EXPECT_TRUE(check_pattern_scope({"y", "x*"}, "x1", "username").ok());
}

TEST(ManagementScopeTest, TopicPatternsCoverLevelWise) {
  struct Case {
    const char* pattern;
    const char* filter;
    bool covers;
  } cases[] = {
      {"sensors/*/temp", "sensors/room1/temp", true},
      {"sensors/*/temp", "sensors/+/temp", false},
      {"sensors/*/temp", "sensors/room1/x/temp", false},
      {"sensors/*/temp", "sensors/temp", false},
      {"sensors/+/temp", "sensors/+/temp", true},
      {"sensors/+/temp", "sensors/room1/temp", false},
      {"#", "a/b/#", true},
      {"#", "a/#/b", false},  // an invalid filter is never covered
      {"a/#", "a/#", true},
      {"a/#", "a/b", false},
      {"a/#", "a/b/c", false},
      {"a/*", "a/#", false},
      {"/a/*", "/a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topic_pattern_covers(c.pattern, c.filter), c.covers)
        << c.pattern << " vs " << c.filter;
  }
  // With no topics there is nothing to refuse, even when the pattern list is empty too.
  EXPECT_TRUE(check_topic_scope({}, {}, "publish").ok());
  // One bad filter fails the whole list, although "a/b" is covered.
  EXPECT_EQ(check_topic_scope({"#"}, {"a/b", "a/#/b"}, "subscribe").error().message(),
            "subscribe topic is outside the service scope");
}

auth::ManagementServicePolicy policy() {
  auth::ManagementServicePolicy p;
  p.permissions = {"principal.list"};
  p.principal_kinds = {"device", "administrator"};
  p.client_id_patterns = {"dev-*"};
  p.username_patterns = {"u*"};
  p.allowed_delivery_modes = {"broadcast", "shared"};
  p.allowed_share_groups = {"g1"};
  p.publish_topic_patterns = {"pub/*"};
  p.subscribe_topic_patterns = {"sub/*", "sub/+"};
  return p;
}

// A principal that `policy()` fully accepts. Each delivery grant holds a topic, a mode and a share
// group, and its topic also appears in the subscribe list.
auth::PrincipalUpdate principal() {
  return {"dev-1",
          "u1",
          "device",
          true,
          std::nullopt,
          {"pub/a"},
          {"sub/a", "sub/+"},
          {{"sub/a", "broadcast", ""}, {"sub/+", "shared", "g1"}}};
}

TEST(ManagementScopeTest, PrincipalChecksRunInOrderAndTheFirstFailureWins) {
  // The unchanged pair must pass; otherwise a failing row would say nothing about the change it
  // makes.
  EXPECT_TRUE(check_principal_scope(policy(), principal()).ok());
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to this function pointer type, which also fixes
    // their `auto` parameters.
    void (*change)(auth::PrincipalUpdate&, auth::ManagementServicePolicy&);
    const char* message;
  } cases[] = {
      {"administrator even when listed",
       [](auto& p, auto&) {
         // Breaks the client ID as well, so the message shows that the kind is checked first.
         p.principal_kind = "administrator";
         p.client_id = "x";
       },
       "principal kind is outside the service scope"},
      {"unlisted kind", [](auto& p, auto&) { p.principal_kind = "Device"; },
       "principal kind is outside the service scope"},
      {"client id before user name",
       [](auto& p, auto&) {
         p.client_id = "x";
         p.username = "x";
       },
       "client ID is outside the service scope"},
      {"user name", [](auto& p, auto&) { p.username = "x"; },
       "username is outside the service scope"},
      {"empty client id patterns", [](auto&, auto& pol) { pol.client_id_patterns.clear(); },
       "client ID is outside the service scope"},
      {"publish before subscribe",
       [](auto& p, auto&) {
         p.publish = {"other"};
         p.subscribe = {"other"};
       },
       "publish topic is outside the service scope"},
      {"subscribe", [](auto& p, auto&) { p.subscribe.push_back("other/x"); },
       "subscribe topic is outside the service scope"},
      {"grant without its ACL is found before its mode",
       [](auto& p, auto&) {
         p.delivery_grants = {{"sub/b", "bogus", ""}};
       },
       "delivery grant does not have a matching subscribe ACL"},
      {"mode", [](auto&, auto& pol) { pol.allowed_delivery_modes = {"shared"}; },
       "delivery mode is outside the service scope"},
      {"share group", [](auto& p, auto&) { p.delivery_grants[1].share_group = "g2"; },
       "share group is outside the service scope"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one change from leaking into the next.
    auto p = principal();
    auto pol = policy();
    c.change(p, pol);
    auto status = check_principal_scope(pol, p);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().message(), c.message) << c.what;
  }
  // A broadcast grant's share group is the store's to refuse, not the scope's.
  auto p = principal();
  // Grant 0 has the broadcast mode; the same kind of change to grant 1, which is shared, was
  // refused above.
  p.delivery_grants[0].share_group = "anything";
  EXPECT_TRUE(check_principal_scope(policy(), p).ok());
}

TEST(ManagementScopeTest, StoredRecordsAreInScopeOnlyWhenEveryFieldIs) {
  const auto u = principal();
  // Built from the accepted principal by position, so the order must follow the fields of
  // `PrincipalRecord`. The fourth value is false here and true in the update, and the record is
  // still in scope.
  auth::PrincipalRecord record{u.client_id, u.username, u.principal_kind, false,
                               5,           u.publish,  u.subscribe,      u.delivery_grants};
  EXPECT_TRUE(principal_in_scope(policy(), record));
  // A single publish topic outside the patterns is enough to put the whole record out of scope.
  record.publish.push_back("elsewhere/x");
  EXPECT_FALSE(principal_in_scope(policy(), record));
}

}  // namespace
}  // namespace zolt::management
