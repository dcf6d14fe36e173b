/*
 * Runs one management request and builds its reply. handle_management_request passes the request
 * to run_operation, which finds the named operation, tests the service's permission and hands over
 * to one coroutine per operation. Those read the fields with the parsers further down, hold them
 * against the policy through the checks of scope.h, and only then await the credential store. The
 * changing operations also give the store a check on the stored principal's kind. A failure at any
 * step travels back as a Result, and its message text decides the error code of the reply.
 */
#include "management/operations.h"

#include <algorithm>
#include <limits>

#include "common/base64url.h"
#include "common/secure.h"
#include "management/management.h"
#include "management/scope.h"
#include "protocol/protocol.h"

namespace zolt::management {
namespace {

using auth::DeliveryGrant;
using auth::ManagementService;

// Ties an operation's wire name to the permission string that the service's policy must list
// before the operation runs.
struct Operation {
  std::string_view name;
  std::string_view permission;
};
// A new row also needs its own branch in run_operation, whose last line takes whatever name is
// left to be provisionPrincipal.
constexpr Operation kOperations[] = {
    {"listPrincipals", "principal.list"},
    {"deletePrincipal", "principal.delete"},
    {"updatePrincipal", "principal.update"},
    {"provisionPrincipal", "principal.provision"},
};

// Byte-exact comparison without patterns or case folding, so an empty list contains nothing.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Absent, negative, fractional or any other JSON value: no limit.
std::optional<std::uint64_t> max_payload_bytes(const Json& request) {
  const auto it = request.find("maxPayloadBytes");
  // A parsed 1024 is an unsigned number and becomes the limit; 1024.0, -1 and "1024" are not, and
  // leave the principal without one instead of failing the request.
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Json strings_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The store's test of an existing principal's kind, inside its transaction.
auth::StoredKindCheck stored_kind_check(const auth::ManagementServicePolicy& policy) {
  // The kinds are captured by copy because the store calls the check later, so it must not depend
  // on a reference to the policy. "administrator" is refused even if the policy lists it.
  return [kinds = policy.principal_kinds](std::string_view stored_kind) -> Status {
    if (stored_kind == "administrator" || !contains(kinds, stored_kind))
      return Error("principal kind is outside the service scope");
    return {};
  };
}

// Takes nothing from the request: the store returns its records and the policy alone decides which
// of them the service sees.
asio::awaitable<Result<Json>> list_principals(const ManagementService& service,
                                              const auth::CredentialService& credentials) {
  ZOLT_CO_TRY(auto records, co_await credentials.list_principals());
  co_return Json{{"principals", collect_scoped_principals(records, service.policy)}};
}

// The request names a principal but not its kind, so the identifiers are checked here and the kind
// is left to the check that the store runs on the existing record.
asio::awaitable<Result<Json>> delete_principal(const Json& request,
                                               const ManagementService& service,
                                               const auth::CredentialService& credentials) {
  ZOLT_CO_TRY(std::string client_id, protocol::require_str_field(request, "clientId"));
  ZOLT_CO_TRY(std::string username, protocol::require_str_field(request, "username"));
  const auto& policy = service.policy;
  ZOLT_CO_TRY_STATUS(check_pattern_scope(policy.client_id_patterns, client_id, "client ID"));
  ZOLT_CO_TRY_STATUS(check_pattern_scope(policy.username_patterns, username, "username"));
  std::string actor = service.service_id;
  auth::StoredKindCheck check = stored_kind_check(policy);
  ZOLT_CO_TRY_STATUS(co_await credentials.delete_principal(std::move(actor), std::move(client_id),
                                                           std::move(username), std::move(check)));
  co_return Json{{"deleted", true}};
}

// Two kinds matter here. check_principal_scope tests the one the request asks for, while the check
// handed to the store tests the one already stored; without the second, a service could take over
// a principal of a foreign kind by naming an allowed one.
asio::awaitable<Result<Json>> update_principal(const Json& request,
                                               const ManagementService& service,
                                               const auth::CredentialService& credentials) {
  ZOLT_CO_TRY(auth::PrincipalUpdate update, parse_management_principal(request));
  ZOLT_CO_TRY_STATUS(check_principal_scope(service.policy, update));
  std::string actor = service.service_id;
  auth::StoredKindCheck check = stored_kind_check(service.policy);
  ZOLT_CO_TRY_STATUS(
      co_await credentials.update_principal(std::move(update), std::move(actor), std::move(check)));
  co_return Json{{"updated", true}};
}

// Every field is parsed and checked before any random bytes are drawn or the store is reached, so
// a refused request changes nothing. The password is made here and not accepted from the caller,
// who learns it from the reply.
asio::awaitable<Result<Json>> provision_principal(const Json& request,
                                                  const ManagementService& service,
                                                  const auth::CredentialService& credentials) {
  const auto& policy = service.policy;
  ZOLT_CO_TRY(std::string client_id, protocol::require_str_field(request, "clientId"));
  ZOLT_CO_TRY(std::string username, protocol::require_str_field(request, "username"));
  ZOLT_CO_TRY(std::string kind, protocol::require_str_field(request, "principalKind"));
  ZOLT_CO_TRY_STATUS(check_kind_scope(policy, kind));
  ZOLT_CO_TRY_STATUS(check_pattern_scope(policy.client_id_patterns, client_id, "client ID"));
  ZOLT_CO_TRY_STATUS(check_pattern_scope(policy.username_patterns, username, "username"));
  ZOLT_CO_TRY(auto publish, require_string_array(request, "publish"));
  ZOLT_CO_TRY(auto subscribe, require_string_array(request, "subscribe"));
  ZOLT_CO_TRY_STATUS(check_topic_scope(policy.publish_topic_patterns, publish, "publish"));
  ZOLT_CO_TRY_STATUS(check_topic_scope(policy.subscribe_topic_patterns, subscribe, "subscribe"));
  // Must follow the parsing of subscribe, since a request without a grant array gets its grants
  // derived from those filters.
  ZOLT_CO_TRY(auto grants, parse_management_grants(request, subscribe));
  // Derived grants pass through the same test as explicit ones, so a policy that does not allow
  // their delivery mode refuses the request even though it named no grant.
  for (const auto& grant : grants) ZOLT_CO_TRY_STATUS(check_grant_scope(policy, subscribe, grant));
  ZOLT_CO_TRY(std::size_t password_bytes, management_password_bytes(request));
  const auto limit = max_payload_bytes(request);

  // passwordBytes counts random bytes, not characters: 32 bytes are 256 bits, and at 6 bits a
  // character the text needs 43 base64url characters.
  SecretBytes random(password_bytes);
  ZOLT_CO_TRY_STATUS(random_bytes(random.span()));
  SecretString password(base64url_encode(random.span()));
  // The locals are passed without a move because the reply below reads them again after the store
  // has finished.
  auth::PrincipalProvision provision{client_id, username, password.str(), kind,
                                     limit,     publish,  subscribe,      grants};
  std::string actor = service.service_id;
  auth::StoredKindCheck check = stored_kind_check(policy);
  Status stored = co_await credentials.provision_principal(std::move(provision), std::move(actor),
                                                           std::move(check));
  // Returning here keeps a password that was never stored out of the reply.
  if (!stored.ok()) co_return std::move(stored).error();
  co_return Json{{"client_id", client_id},
                 {"delivery_grants", delivery_grants_snake_json(grants)},
                 {"password", password.str()},
                 {"principal_kind", kind},
                 {"publish", strings_json(publish)},
                 {"subscribe", strings_json(subscribe)},
                 {"username", username},
                 {"version", 1}};
}

// The order decides what a caller is told: a missing or unknown name fails before permissions are
// looked at, and a missing permission fails before the operation's own fields are parsed.
asio::awaitable<Result<Json>> run_operation(const Json& request, const ManagementService& service,
                                            const auth::CredentialService& credentials) {
  ZOLT_CO_TRY(std::string name, protocol::require_str_field(request, "operation"));
  const auto* operation = std::find_if(std::begin(kOperations), std::end(kOperations),
                                       [&](const Operation& o) { return o.name == name; });
  if (operation == std::end(kOperations)) co_return Error("unsupported management operation");
  if (!contains(service.policy.permissions, operation->permission))
    co_return Error("management permission denied");
  if (operation->name == "listPrincipals") co_return co_await list_principals(service, credentials);
  if (operation->name == "deletePrincipal")
    co_return co_await delete_principal(request, service, credentials);
  if (operation->name == "updatePrincipal")
    co_return co_await update_principal(request, service, credentials);
  co_return co_await provision_principal(request, service, credentials);
}

}  // namespace

// Works on phrases, so rewording an error can change the code a client receives. "username is
// outside the service scope" gives management_not_authorized, while "missing publish" matches no
// phrase and gives management_request_failed. A message holding several phrases takes the first
// match.
std::string management_error_code(std::string_view message) {
  if (message.find("not found") != std::string_view::npos) return "principal_not_found";
  if (message.find("outside the service scope") != std::string_view::npos ||
      message.find("permission denied") != std::string_view::npos)
    return "management_not_authorized";
  return "management_request_failed";
}

// The arguments are taken by value so that they live in this coroutine's frame; the operations
// below hold only references to them, which stay valid because this frame awaits their end.
asio::awaitable<Json> handle_management_request(Json request, ManagementService service,
                                                auth::CredentialService credentials) {
  // Read before the operation runs, so that success and failure replies both carry it and the
  // client can match them to its request.
  const std::string request_id = protocol::header_request_id(request);
  auto result = co_await run_operation(request, service, credentials);
  if (result.ok()) {
    co_return Json{{"ok", true}, {"requestId", request_id}, {"result", std::move(result).value()}};
  }
  const std::string& message = result.error().message();
  co_return Json{{"error", management_error_code(message)},
                 {"message", message},
                 {"ok", false},
                 {"requestId", request_id}};
}

Result<std::vector<std::string>> require_string_array(const Json& request, std::string_view key) {
  // A request that is not a JSON object takes the same path as an absent key and is reported as
  // missing.
  const auto it = request.is_object() ? request.find(key) : request.end();
  if (it == request.end() || !it->is_array()) return Error::format("missing {}", key);
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    // One bad item fails the whole list instead of being skipped, so the caller never gets fewer
    // topics than it asked for without notice. An empty array is accepted and gives an empty list.
    if (!item.is_string() || item.get_ref<const std::string&>().empty())
      return Error::format("invalid {} value", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Only the shape is checked here; whether the mode, group and filter are allowed is left to
// check_grant_scope. A shareGroup that is absent or not a string is no error and leaves the field
// at its default.
Result<DeliveryGrant> parse_management_grant(const Json& grant) {
  DeliveryGrant out;
  ZOLT_TRY(out.topic_filter, protocol::require_str_field(grant, "topicFilter"));
  ZOLT_TRY(out.delivery_mode, protocol::require_str_field(grant, "deliveryMode"));
  if (const auto it = grant.find("shareGroup"); it != grant.end() && it->is_string())
    out.share_group = it->get<std::string>();
  return out;
}

Result<std::vector<DeliveryGrant>> parse_management_grants(
    const Json& request, const std::vector<std::string>& subscribe) {
  const auto it = request.find("deliveryGrants");
  // An empty array is not the same as an absent one: [] yields no grants at all, while a missing
  // key or a null yields the defaults made from subscribe.
  if (it == request.end() || !it->is_array()) return auth::default_broadcast_grants(subscribe);
  std::vector<DeliveryGrant> out;
  out.reserve(it->size());
  for (const auto& grant : *it) {
    ZOLT_TRY(auto parsed, parse_management_grant(grant));
    out.push_back(std::move(parsed));
  }
  return out;
}

// Parses without judging scope, so a caller must run check_principal_scope on the result before
// storing it. The grants come after subscribe because their defaults are built from it.
Result<auth::PrincipalUpdate> parse_management_principal(const Json& request) {
  auth::PrincipalUpdate out;
  ZOLT_TRY(out.client_id, protocol::require_str_field(request, "clientId"));
  ZOLT_TRY(out.username, protocol::require_str_field(request, "username"));
  ZOLT_TRY(out.principal_kind, protocol::require_str_field(request, "principalKind"));
  ZOLT_TRY(out.publish, require_string_array(request, "publish"));
  ZOLT_TRY(out.subscribe, require_string_array(request, "subscribe"));
  ZOLT_TRY(out.delivery_grants, parse_management_grants(request, out.subscribe));
  const auto enabled = request.find("enabled");
  // Only a JSON false disables: an absent key, null, 0 or the string "false" all leave the
  // principal enabled.
  out.enabled = enabled == request.end() || !enabled->is_boolean() || enabled->get<bool>();
  out.max_payload_bytes = max_payload_bytes(request);
  return out;
}

// A negative, fractional or non-numeric value falls back to 32, but an unsigned one outside the
// range is an error: 0, 15 and 129 fail, 16 and 128 pass.
Result<std::size_t> management_password_bytes(const Json& request) {
  std::uint64_t bytes = 32;
  if (const auto it = request.find("passwordBytes");
      it != request.end() && it->is_number_unsigned())
    bytes = it->get<std::uint64_t>();
  if (bytes < 16 || bytes > 128) return Error("passwordBytes must be between 16 and 128");
  // The range test ran on the full 64 bits, so this cast cannot cut a huge value down to one that
  // looks valid.
  return static_cast<std::size_t>(bytes);
}

// Writes share_group for every grant, whatever its delivery mode, so readers find the same three
// keys in each object.
Json delivery_grants_snake_json(const std::vector<DeliveryGrant>& grants) {
  Json out = Json::array();
  for (const auto& g : grants) {
    out.push_back({{"delivery_mode", g.delivery_mode},
                   {"share_group", g.share_group},
                   {"topic_filter", g.topic_filter}});
  }
  return out;
}

// A record is judged as a whole: one topic or grant beyond the policy hides the entire principal,
// and no partial object or error is produced for it.
Json collect_scoped_principals(const std::vector<auth::PrincipalRecord>& records,
                               const auth::ManagementServicePolicy& policy) {
  Json out = Json::array();
  for (const auto& record : records) {
    if (principal_in_scope(policy, record)) out.push_back(auth::principal_json(record));
  }
  return out;
}

}  // namespace zolt::management
