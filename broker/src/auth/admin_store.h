// The store operations behind the administration portal and the management API: portal sessions
// kept by the hash of their token, the administrators' sign-in and password change, the audit
// listing, and the registry of management services with their policies. Part of the auth module's
// public interface (auth.h includes it); blocking like the other store operations: each opens its
// own connection, and the service reaches them through `CredentialService`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace zolt::auth {

// ---- Portal sessions, sign-in and audit ----------------------------------------------------

// Sessions last this long from sign-in; use does not extend them.
inline constexpr std::int64_t kPortalSessionSeconds = 28800;

// A signed-in administrator's session, as found by its token.
struct PortalSession {
  std::string client_id;
  std::string username;
  std::string csrf_token;
  std::int64_t expires_at = 0;  // Unix seconds; the session is accepted through this second

  bool operator==(const PortalSession&) const = default;
};

// Lower-case hex SHA-256 of "ZOLT portal session v1", 0x00, then the token: the only form in which
// a session token reaches the database.
std::string portal_token_hash(std::string_view token);

// Removes every session whose expiry second has passed, then stores the new one (by token hash).
Status create_portal_session(const std::filesystem::path& sqlite_path, std::string_view client_id,
                             std::string_view username, std::string_view session_token,
                             std::string_view csrf_token);
// The session of `session_token` up to and including its expiry second, while its principal is an
// enabled principal of kind exactly "administrator"; none otherwise. Writes nothing.
Result<std::optional<PortalSession>> lookup_portal_session(const std::filesystem::path& sqlite_path,
                                                           std::string_view session_token);
// Sign-out; succeeds whether or not a row existed.
Status delete_portal_session(const std::filesystem::path& sqlite_path,
                             std::string_view session_token);

// True only for an enabled principal of kind exactly "administrator" whose password verifies; no
// Argon2id work for the others. Errors only when the database cannot be read.
Result<bool> verify_administrator_login(const std::filesystem::path& sqlite_path,
                                        std::string_view client_id, std::string_view username,
                                        std::string_view password);
// Replaces the administrator's password in one transaction with its `portal_password_changed`
// audit row, and ends every portal session of that administrator but the one of
// `kept_session_token`. Errors: the field messages, "administrator principal not found",
// "current administrator password is incorrect", a hashing or database error.
Status change_administrator_password(const std::filesystem::path& sqlite_path,
                                     std::string_view actor, std::string_view client_id,
                                     std::string_view username, std::string_view current_password,
                                     std::string_view new_password,
                                     std::string_view kept_session_token);
// The 100 newest audit rows, newest first, each {"actor","createdAt","detail","eventType"}.
Result<Json> list_credential_audit(const std::filesystem::path& sqlite_path);

// ---- Management services -------------------------------------------------------------------

inline constexpr std::size_t kMaxServiceIdBytes = 128;

// What a management service may do: the string elements of eight arrays of its stored policy
// object (`permissions`, `principalKinds`, `clientIdPatterns`, `usernamePatterns`,
// `allowedDeliveryModes`, `allowedShareGroups`, `publishTopicPatterns`, `subscribeTopicPatterns`).
struct ManagementServicePolicy {
  std::vector<std::string> permissions;
  std::vector<std::string> principal_kinds;
  std::vector<std::string> client_id_patterns;
  std::vector<std::string> username_patterns;
  std::vector<std::string> allowed_delivery_modes;
  std::vector<std::string> allowed_share_groups;
  std::vector<std::string> publish_topic_patterns;
  std::vector<std::string> subscribe_topic_patterns;

  // Elements of other types are skipped; a missing or non-array member, or a `policy` that is not
  // an object, gives empty lists.
  static ManagementServicePolicy from_json(const Json& policy);
  bool operator==(const ManagementServicePolicy&) const = default;
};

// A registered management service.
struct ManagementService {
  std::string service_id;
  std::string ed25519_public_key;  // as entered, trimmed; its encoding is the login's to check
  bool enabled = true;
  ManagementServicePolicy policy;

  bool operator==(const ManagementService&) const = default;
};

// Inserts or replaces the service of a portal request {serviceId, ed25519PublicKey, enabled?,
// policy} with its `management_service_saved` audit row; the first failing check's message
// otherwise, before the database is touched. The policy is stored as sorted, compact JSON.
Status save_management_service(const std::filesystem::path& sqlite_path, std::string_view actor,
                               const Json& request);
// Every service, by service id: [{"ed25519PublicKey","enabled","policy","serviceId"}]; a policy
// that does not parse (or nests too deeply) lists as {}.
Result<Json> list_management_services(const std::filesystem::path& sqlite_path);
// Deletes by the trimmed id with its `management_service_deleted` audit row. Errors: "service ID
// is required", "allowed service was not found".
Status delete_management_service(const std::filesystem::path& sqlite_path, std::string_view actor,
                                 std::string_view service_id);
// The service stored under exactly `service_id`, or none.
Result<std::optional<ManagementService>> load_management_service(
    const std::filesystem::path& sqlite_path, std::string_view service_id);

// ---- Runtime configuration -----------------------------------------------------------------

// The audit row of a settings save (`runtime_configuration_updated`, "portal configuration
// saved"), one autocommit insert; the configuration module's save calls it through the facade.
Status record_runtime_configuration_saved(const std::filesystem::path& sqlite_path,
                                          std::string_view actor);

}  // namespace zolt::auth
