// The registry of management services: saved from the portal's JSON, listed for it, and loaded
// for the management login. A policy is stored as sent (compact, keys sorted at every level) and
// only its shape is checked here; what its lists allow is the management API's to enforce.
#include "auth/store.h"
#include "common/text.h"

namespace zolt::auth {
namespace {

// One statement both creates and replaces: saving an existing service_id overwrites its flag, key
// and policy and renews updated_at, so the row is not duplicated.
constexpr const char* kUpsertService =
    "INSERT INTO zolt_management_services(service_id, enabled, ed25519_public_key, policy_json, "
    "updated_at) VALUES(?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) ON CONFLICT(service_id) DO UPDATE SET "
    "enabled=excluded.enabled, ed25519_public_key=excluded.ed25519_public_key, "
    "policy_json=excluded.policy_json, updated_at=CURRENT_TIMESTAMP";
constexpr const char* kListServices =
    "SELECT service_id, enabled, ed25519_public_key, policy_json FROM zolt_management_services "
    "ORDER BY service_id";
constexpr const char* kDeleteService = "DELETE FROM zolt_management_services WHERE service_id = ?1";
constexpr const char* kLoadService =
    "SELECT enabled, ed25519_public_key, policy_json FROM zolt_management_services WHERE "
    "service_id = ?1";

// A policy naming a permission outside this list is refused on save; the comparison is exact,
// including case.
constexpr std::string_view kPermissions[] = {"principal.list", "principal.update",
                                             "principal.delete", "principal.provision"};
constexpr std::string_view kDeliveryModes[] = {"broadcast", "shared"};

template <std::size_t N>
bool all_in(const std::vector<std::string>& values, const std::string_view (&allowed)[N]) {
  // An empty list passes, so a caller that needs at least one value must test for that separately,
  // as validate_policy does for permissions.
  return std::all_of(values.begin(), values.end(), [&](const std::string& v) {
    return std::find(std::begin(allowed), std::end(allowed), v) != std::end(allowed);
  });
}

// A string member trimmed of White_Space; any other value (or none) is the empty text.
std::string trimmed_string_member(const Json& request, const char* name) {
  // The type is checked first so that a request that is an array or a plain value yields empty
  // text; the caller then reports it as a missing field.
  if (!request.is_object()) return {};
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

std::vector<std::string> string_elements(const Json& policy, const char* name) {
  std::vector<std::string> out;
  auto it = policy.find(name);
  if (it == policy.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    // Elements that are not strings are dropped without an error: ["a", 5, "b"] gives a and b. A
    // missing member, or one that is not an array, gives an empty list.
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Stored text that does not parse, or nests deeper than any reader here goes, is no policy.
Json parse_stored_policy(std::string_view text) {
  // Depth is measured on the raw text before parsing, so overly nested text does not reach the
  // parser.
  if (!json_text_nesting_within(text)) return Json::object();
  auto parsed = parse_json(text);
  // Valid JSON that is not an object is returned as it is; from_json later reads it as an empty
  // policy.
  return parsed.ok() ? std::move(parsed).value() : Json::object();
}

Status validate_policy(const ManagementServicePolicy& policy) {
  if (policy.permissions.empty()) return Error("at least one management permission is required");
  if (!all_in(policy.permissions, kPermissions)) {
    return Error("service policy contains an unsupported management permission");
  }
  if (policy.principal_kinds.empty()) return Error("at least one principal kind is required");
  if (policy.client_id_patterns.empty() || policy.username_patterns.empty()) {
    return Error("at least one client ID and username pattern is required");
  }
  // An empty list of delivery modes is accepted here, unlike the permission, kind and pattern
  // lists above.
  if (!all_in(policy.allowed_delivery_modes, kDeliveryModes)) {
    return Error("service policy contains an unsupported delivery mode");
  }
  const auto& modes = policy.allowed_delivery_modes;
  // Shared groups are demanded only when "shared" is listed: ["broadcast"] passes with no groups,
  // while ["broadcast", "shared"] needs at least one.
  if (std::find(modes.begin(), modes.end(), "shared") != modes.end() &&
      policy.allowed_share_groups.empty()) {
    return Error("shared delivery requires at least one allowed shared group");
  }
  return {};
}

}  // namespace

ManagementServicePolicy ManagementServicePolicy::from_json(const Json& policy) {
  ManagementServicePolicy out;
  // Anything but an object gives a policy with every list empty, which validate_policy refuses for
  // want of permissions.
  if (!policy.is_object()) return out;
  out.permissions = string_elements(policy, "permissions");
  out.principal_kinds = string_elements(policy, "principalKinds");
  out.client_id_patterns = string_elements(policy, "clientIdPatterns");
  out.username_patterns = string_elements(policy, "usernamePatterns");
  out.allowed_delivery_modes = string_elements(policy, "allowedDeliveryModes");
  out.allowed_share_groups = string_elements(policy, "allowedShareGroups");
  out.publish_topic_patterns = string_elements(policy, "publishTopicPatterns");
  out.subscribe_topic_patterns = string_elements(policy, "subscribeTopicPatterns");
  return out;
}

Status save_management_service(const std::filesystem::path& sqlite_path, std::string_view actor,
                               const Json& request) {
  const std::string service_id = trimmed_string_member(request, "serviceId");
  const std::string public_key = trimmed_string_member(request, "ed25519PublicKey");
  // This test also stops a request that is not an object, since both members then come back empty.
  // The lookups below rely on that. The length limit is in bytes and applies to the trimmed ID.
  if (service_id.empty() || service_id.size() > kMaxServiceIdBytes || public_key.empty()) {
    return Error("service ID and Ed25519 public key are required");
  }
  const auto enabled_member = request.find("enabled");
  // Only a JSON false disables the service. A missing member, or one of another type such as the
  // string "false", leaves it enabled.
  const bool enabled = enabled_member == request.end() || !enabled_member->is_boolean() ||
                       enabled_member->get<bool>();
  const auto policy_member = request.find("policy");
  // A missing policy becomes an empty object and is then refused by the validation below, so it
  // cannot replace a stored policy.
  const Json policy = policy_member == request.end() ? Json::object() : *policy_member;
  // Writing the policy recurses once per level; a policy deeper than the broker reads anywhere is
  // refused before it gets there.
  if (!json_nesting_within(policy)) return Error("invalid service JSON");
  // The check runs on the same from_json view that load_management_service builds later, so
  // dropped elements do not count towards the required lists: permissions of [5] is refused as
  // empty.
  ZOLT_TRY_STATUS(validate_policy(ManagementServicePolicy::from_json(policy)));
  auto policy_text = write_compact_json(policy);
  if (!policy_text.ok()) return std::move(policy_text).error().context("invalid service JSON");

  ZOLT_TRY(auto db, open_database(sqlite_path));
  // The row and its audit event share one transaction, so a failed audit insert returns before the
  // commit and the service is not saved without its trace.
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kUpsertService));
    ZOLT_TRY_STATUS(stmt.bind(1, service_id));
    ZOLT_TRY_STATUS(stmt.bind(2, std::int64_t{enabled ? 1 : 0}));
    ZOLT_TRY_STATUS(stmt.bind(3, public_key));
    ZOLT_TRY_STATUS(stmt.bind(4, *policy_text));
    ZOLT_TRY_STATUS(stmt.run());
  }
  ZOLT_TRY_STATUS(
      insert_audit_event(db, std::nullopt, "management_service_saved", actor, service_id));
  return tx.commit();
}

Result<Json> list_management_services(const std::filesystem::path& sqlite_path) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kListServices));
  Json services = Json::array();
  // The loop ends when step reports no further row; a failing step returns the error and drops the
  // rows gathered so far.
  while (true) {
    ZOLT_TRY(bool row, stmt.step());
    if (!row) break;
    // Rows written by hand may hold any bytes; the listing must still be writable as JSON.
    services.push_back({{"serviceId", to_valid_utf8(stmt.column_text(0))},
                        {"enabled", stmt.column_int64(1) != 0},
                        {"ed25519PublicKey", to_valid_utf8(stmt.column_text(2))},
                        {"policy", parse_stored_policy(stmt.column_text(3))}});
  }
  return services;
}

Status delete_management_service(const std::filesystem::path& sqlite_path, std::string_view actor,
                                 std::string_view service_id) {
  // The ID is trimmed just as on save, so " portal " deletes the service stored as "portal".
  const std::string_view id = trim_unicode_whitespace(service_id);
  if (id.empty()) return Error("service ID is required");
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kDeleteService));
    ZOLT_TRY_STATUS(stmt.bind(1, id));
    ZOLT_TRY_STATUS(stmt.run());
  }
  // The count must be read right after the delete, before the audit insert replaces it. Zero rows
  // means an unknown ID, which ends in an error with no audit event and no commit.
  if (db.changes() == 0) return Error("allowed service was not found");
  ZOLT_TRY_STATUS(insert_audit_event(db, std::nullopt, "management_service_deleted", actor, id));
  return tx.commit();
}

Result<std::optional<ManagementService>> load_management_service(
    const std::filesystem::path& sqlite_path, std::string_view service_id) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kLoadService));
  ZOLT_TRY_STATUS(stmt.bind(1, service_id));
  ZOLT_TRY(bool found, stmt.step());
  // An unknown service is a successful result holding no value, which lets the caller tell it
  // apart from a database failure.
  if (!found) return std::optional<ManagementService>{};
  ManagementService service;
  // The ID is used as given, without the trimming that save and delete apply.
  service.service_id = std::string(service_id);
  // A disabled service is still returned; the flag is reported here and left for the caller to act
  // on.
  service.enabled = stmt.column_int64(0) != 0;
  service.ed25519_public_key = stmt.column_text(1);
  service.policy = ManagementServicePolicy::from_json(parse_stored_policy(stmt.column_text(2)));
  return std::optional<ManagementService>(std::move(service));
}

}  // namespace zolt::auth
