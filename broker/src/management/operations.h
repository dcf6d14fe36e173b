// The request loop's work: one request object in, one reply object out. The four operations
// check the operation name, then the permission, then the scope, and reach the store only through
// the `CredentialService` facades with the service's id as the audit actor. Store changes test
// the stored kind of an existing principal inside their own transaction.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "common/error.h"
#include "common/json.h"

namespace zolt::management {

// {ok:true, requestId, result} or {error, message, ok:false, requestId}; never fails.
asio::awaitable<Json> handle_management_request(Json request, auth::ManagementService service,
                                                auth::CredentialService credentials);

// "principal_not_found", "management_not_authorized" or "management_request_failed" by the
// message's phrases, in that order.
std::string management_error_code(std::string_view message);

// A required array of non-empty strings: "missing {key}", "invalid {key} value".
Result<std::vector<std::string>> require_string_array(const Json& request, std::string_view key);
Result<auth::DeliveryGrant> parse_management_grant(const Json& grant);
// The request's `deliveryGrants`, or one broadcast grant per subscribe filter when it is absent
// or not an array.
Result<std::vector<auth::DeliveryGrant>> parse_management_grants(
    const Json& request, const std::vector<std::string>& subscribe);
// clientId, username, principalKind, publish, subscribe, grants; `enabled` true unless a JSON
// false; `maxPayloadBytes` only a non-negative integer.
Result<auth::PrincipalUpdate> parse_management_principal(const Json& request);
// `passwordBytes`: 32 unless a non-negative integer; "passwordBytes must be between 16 and 128".
Result<std::size_t> management_password_bytes(const Json& request);

// The records within the policy, in their order, as principal objects.
Json collect_scoped_principals(const std::vector<auth::PrincipalRecord>& records,
                               const auth::ManagementServicePolicy& policy);

}  // namespace zolt::management
