// Helpers shared by the store operations: the connection every operation opens, the audit row,
// the principal id lookups, the policy load and the ACL and grant writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/sqlite.h"

namespace zolt::auth {

// Read-write, created when missing (owner-only), 5-second busy time-out, foreign keys on.
// Failures of the open itself carry "open SQLite database <path>".
Result<sqlite::Connection> open_database(const std::filesystem::path& path);

// The client id, user name and kind rules of validate_principal_fields, without the password.
Status validate_update_fields(std::string_view client_id, std::string_view username,
                              std::string_view principal_kind);

// Lower-case hex SHA-256 of the parts, one after another.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

// Whether a file-system entry exists at the path (its metadata can be read).
bool path_exists(const std::filesystem::path& path);

Status insert_audit_event(sqlite::Connection& db, std::optional<std::int64_t> principal_id,
                          std::string_view event_type, std::string_view actor,
                          std::string_view detail);
Result<std::optional<std::int64_t>> find_principal_id(sqlite::Connection& db,
                                                      std::string_view client_id,
                                                      std::string_view username);
// "ZOLT principal not found" for a missing pair, over the store error when the lookup failed.
Result<std::int64_t> require_principal_id(sqlite::Connection& db, std::string_view client_id,
                                          std::string_view username);

struct PrincipalRow {
  std::int64_t id = 0;
  std::string client_id;
  std::string username;
  std::string principal_kind;
  std::string password_hash;
  bool enabled = false;
  std::optional<std::uint64_t> max_payload_bytes;
};
// The row of (client id, user name), or none.
Result<std::optional<PrincipalRow>> lookup_principal(sqlite::Connection& db,
                                                     std::string_view client_id,
                                                     std::string_view username);

struct PolicyLists {
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  std::vector<DeliveryGrant> delivery_grants;
};
Result<PolicyLists> read_policy_lists(sqlite::Connection& db, std::int64_t principal_id);
Result<PrincipalPtr> load_principal_policy(sqlite::Connection& db, const PrincipalRow& row);

// Publish then subscribe ACLs (repeats collapse), then one grant row per grant (repeats fail).
Status write_acls_and_grants(sqlite::Connection& db, std::int64_t principal_id,
                             const std::vector<std::string>& publish,
                             const std::vector<std::string>& subscribe,
                             const std::vector<DeliveryGrant>& delivery_grants);
Status delete_acls_and_grants(sqlite::Connection& db, std::int64_t principal_id);

}  // namespace zolt::auth
