/*
 * Decides whether identifiers, topics, delivery grants and kinds fall within a service's policy.
 * Identifiers go through a byte glob, topic filters through a comparison level by level, and
 * modes, groups and kinds through exact list lookups. check_principal_scope chains these checks
 * and stops at the first failure, and principal_in_scope reduces its outcome to a yes or no for
 * listing. Nothing here keeps state, so the checks can be called in any order.
 */
#include "management/scope.h"

#include <algorithm>

#include "topics/topics.h"

namespace zolt::management {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Levels split at every "/", empty levels kept.
std::vector<std::string_view> levels(std::string_view text) {
  // The pieces are views into the argument, so its text must outlive the result. "a//b" gives "a",
  // "" and "b"; a text without a slash gives one level.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

// Matches without recursion by remembering only the latest star and where its run currently ends.
bool glob_matches(std::string_view pattern, std::string_view value) {
  const std::size_t m = pattern.size();
  const std::size_t n = value.size();
  std::size_t i = 0;
  std::size_t j = 0;
  if (n > 0) {
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (j < n) {
      // The literal test comes first, so a "*" facing a "*" is consumed as itself.
      if (i < m && pattern[i] == value[j]) {
        ++i;
        ++j;
      } else if (i < m && pattern[i] == '*') {
        star = i;
        resume = j;
        ++i;
      } else if (star != std::string_view::npos) {
        // On a mismatch the star's run grows by one byte and the rest of the pattern is tried
        // again. With "a*bc" against "abbc", the run starts empty, "b" matches, "c" fails on the
        // second "b", the run becomes "b", and "bc" then matches to the end.
        ++resume;
        j = resume;
        i = star + 1;
      } else {
        return false;
      }
    }
  }
  while (i < m && pattern[i] == '*') ++i;
  // Stars left at the end have been skipped as empty runs, so "abc*" accepts "abc"; any other
  // unread pattern byte means no match.
  return i == m;
}

Status check_pattern_scope(const std::vector<std::string>& patterns, std::string_view value,
                           std::string_view label) {
  for (const auto& pattern : patterns) {
    if (glob_matches(pattern, value)) return {};
  }
  // management_error_code looks for the phrase "outside the service scope", so it has to survive
  // any rewording.
  return Error::format("{} is outside the service scope", label);
}

bool topic_pattern_covers(std::string_view pattern, std::string_view filter) {
  // Comes before the "#" shortcut so that even an unrestricted pattern does not cover a malformed
  // filter.
  if (!topics::is_valid_topic_filter(filter)) return false;
  if (pattern == "#") return true;
  const auto p = levels(pattern);
  const auto f = levels(filter);
  // Except for a lone "#", wildcards do not span levels: the pattern "a/#" covers the filter "a/#"
  // but not "a/b/c".
  if (p.size() != f.size()) return false;
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (p[k] == f[k]) continue;
    if (p[k] == "*" && f[k] != "+" && f[k] != "#") continue;
    return false;
  }
  return true;
}

// Different patterns may cover different filters, and an empty filter list passes even when the
// policy has no patterns.
Status check_topic_scope(const std::vector<std::string>& patterns,
                         const std::vector<std::string>& filters, std::string_view label) {
  for (const auto& filter : filters) {
    const bool covered = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
      return topic_pattern_covers(p, filter);
    });
    if (!covered) return Error::format("{} topic is outside the service scope", label);
  }
  return {};
}

Status check_grant_scope(const auth::ManagementServicePolicy& policy,
                         const std::vector<std::string>& subscribe,
                         const auth::DeliveryGrant& grant) {
  // The grant's filter needs no topic check of its own: it must equal a subscribe filter, and the
  // callers have already checked those against the policy.
  if (!contains(subscribe, grant.topic_filter))
    return Error("delivery grant does not have a matching subscribe ACL");
  if (!contains(policy.allowed_delivery_modes, grant.delivery_mode))
    return Error("delivery mode is outside the service scope");
  // The share group counts only in "shared" mode; in other modes its value is not looked at.
  if (grant.delivery_mode == "shared" && !contains(policy.allowed_share_groups, grant.share_group))
    return Error("share group is outside the service scope");
  return {};
}

Status check_kind_scope(const auth::ManagementServicePolicy& policy, std::string_view kind) {
  if (kind == "administrator" || !contains(policy.principal_kinds, kind))
    return Error("principal kind is outside the service scope");
  return {};
}

Status check_principal_scope(const auth::ManagementServicePolicy& policy,
                             const auth::PrincipalUpdate& principal) {
  ZOLT_TRY_STATUS(check_kind_scope(policy, principal.principal_kind));
  ZOLT_TRY_STATUS(check_pattern_scope(policy.client_id_patterns, principal.client_id, "client ID"));
  ZOLT_TRY_STATUS(check_pattern_scope(policy.username_patterns, principal.username, "username"));
  ZOLT_TRY_STATUS(check_topic_scope(policy.publish_topic_patterns, principal.publish, "publish"));
  ZOLT_TRY_STATUS(
      check_topic_scope(policy.subscribe_topic_patterns, principal.subscribe, "subscribe"));
  for (const auto& grant : principal.delivery_grants) {
    ZOLT_TRY_STATUS(check_grant_scope(policy, principal.subscribe, grant));
  }
  return {};
}

bool principal_in_scope(const auth::ManagementServicePolicy& policy,
                        const auth::PrincipalRecord& record) {
  // The fields are set by position, so this list must follow the declaration order of
  // PrincipalUpdate. Reusing the update's check keeps listing and updating under one rule; enabled
  // and the payload limit are carried along but do not affect the result.
  auth::PrincipalUpdate fields{record.client_id, record.username,          record.principal_kind,
                               record.enabled,   record.max_payload_bytes, record.publish,
                               record.subscribe, record.delivery_grants};
  return check_principal_scope(policy, fields).ok();
}

}  // namespace zolt::management
