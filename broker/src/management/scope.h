// Whether a principal lies within a management service's policy: pure functions over their
// arguments. Failures are the plain messages the operations turn into "management_not_authorized"
// (or, for a grant without its subscribe ACL, "management_request_failed").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "common/error.h"

namespace zolt::management {

// Byte glob: "*" is any run of bytes (the empty run included), every other byte itself.
bool glob_matches(std::string_view pattern, std::string_view value);
// "{label} is outside the service scope" unless a pattern matches; an empty list matches nothing.
Status check_pattern_scope(const std::vector<std::string>& patterns, std::string_view value,
                           std::string_view label);
// Level-wise: "#" alone covers every valid filter; otherwise the same number of levels, each
// byte-equal or a pattern "*" over a concrete level. An invalid filter is never covered.
bool topic_pattern_covers(std::string_view pattern, std::string_view filter);
// "{label} topic is outside the service scope" unless every filter is covered.
Status check_topic_scope(const std::vector<std::string>& patterns,
                         const std::vector<std::string>& filters, std::string_view label);
// The three checks of one delivery grant against the principal's subscribe filters.
Status check_grant_scope(const auth::ManagementServicePolicy& policy,
                         const std::vector<std::string>& subscribe,
                         const auth::DeliveryGrant& grant);
// "principal kind is outside the service scope" for "administrator" or an unlisted kind.
Status check_kind_scope(const auth::ManagementServicePolicy& policy, std::string_view kind);
// Kind, client ID, user name, publish, subscribe, then each grant; the first failure wins.
Status check_principal_scope(const auth::ManagementServicePolicy& policy,
                             const auth::PrincipalUpdate& principal);
bool principal_in_scope(const auth::ManagementServicePolicy& policy,
                        const auth::PrincipalRecord& record);

}  // namespace zolt::management
