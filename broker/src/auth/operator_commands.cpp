// The store operations of the operator's commands: the first administrator of `bootstrap` and the
// password reset of `recover-admin`. They run in the command's own process, under the instance
// lock, with the fixed actors "broker-cli" and "local-recovery".
#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>

#include "auth/store.h"
#include "topics/topics.h"

namespace zolt::auth {
namespace {

constexpr const char* kInsertPrincipal =
    "INSERT INTO zolt_principals(client_id, username, password_hash, principal_kind, "
    "max_payload_bytes)\n"
    "         VALUES(?1, ?2, ?3, ?4, ?5)";
// OR IGNORE turns a repeated grant into a no-op, which insert_acl recognises by a change count of
// 0.
constexpr const char* kInsertAcl =
    "INSERT OR IGNORE INTO zolt_acls(principal_id, action, topic_filter) VALUES(?1, ?2, ?3)";
constexpr const char* kInsertBroadcastGrant =
    "INSERT OR IGNORE INTO zolt_subscription_grants(\n"
    "                   principal_id, topic_filter, delivery_mode, share_group\n"
    "                 ) VALUES(?1, ?2, 'broadcast', '')";
constexpr const char* kSelectKind =
    "SELECT id, principal_kind FROM zolt_principals WHERE client_id = ?1 AND username = ?2";
constexpr const char* kSetPassword =
    "UPDATE zolt_principals SET password_hash = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2";
constexpr const char* kSelectAnyAdministrator =
    "SELECT 1 FROM zolt_principals WHERE principal_kind = 'administrator' LIMIT 1";
// There is no WHERE clause: the statement ends every portal session, not just those of one
// principal.
constexpr const char* kDeletePortalSessions = "DELETE FROM zolt_portal_sessions";

bool names_regular_file(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link to a database file is accepted, while a directory or a
  // dangling link is not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace {

// The principal row and its audit row, inside the caller's transaction; the new row's id.
Result<std::int64_t> insert_principal(sqlite::Connection& db, std::string_view client_id,
                                      std::string_view username, std::string_view password,
                                      std::string_view principal_kind,
                                      std::optional<std::uint64_t> max_payload_bytes) {
  // Hashing comes first, so a hashing failure returns before any row is written.
  ZOLT_TRY(auto hash, hash_password(password));
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kInsertPrincipal));
    ZOLT_TRY_STATUS(stmt.bind(1, client_id));
    ZOLT_TRY_STATUS(stmt.bind(2, username));
    ZOLT_TRY_STATUS(stmt.bind(3, hash));
    ZOLT_TRY_STATUS(stmt.bind(4, principal_kind));
    ZOLT_TRY_STATUS(stmt.bind_optional_u64(5, max_payload_bytes));
    auto inserted = stmt.run();
    if (!inserted.ok()) {
      // A constraint failure is reported as a duplicate principal, in words an operator can act
      // on; other failures keep their original error.
      if (db.last_failure_was_constraint()) {
        return Error("ZOLT principal already exists for client_id and username");
      }
      return std::move(inserted).error();
    }
  }
  // The id must be taken before the audit event is written, because another insert on this
  // connection would change the last row id.
  const std::int64_t id = db.last_insert_rowid();
  ZOLT_TRY_STATUS(insert_audit_event(db, id, "principal_created", "broker-cli",
                                     fmt::format("{}:{}", client_id, username)));
  return id;
}

// One ACL of principal `id` and, for a new subscribe ACL, its broadcast grant, with the audit
// row, inside the caller's transaction.
Status insert_acl(sqlite::Connection& db, std::int64_t id, std::string_view action,
                  std::string_view topic_filter) {
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kInsertAcl));
    ZOLT_TRY_STATUS(stmt.bind(1, id));
    ZOLT_TRY_STATUS(stmt.bind(2, action));
    ZOLT_TRY_STATUS(stmt.bind(3, topic_filter));
    ZOLT_TRY_STATUS(stmt.run());
  }
  // Zero changes means the ACL was already there, so neither a grant nor an audit event is added.
  // The count has to be read before the grant insert below overwrites it.
  if (db.changes() == 0) return {};
  // Only subscribe ACLs get a delivery grant. Publishing has no delivery mode, so "publish" goes
  // straight to the audit event.
  if (action == "subscribe") {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kInsertBroadcastGrant));
    ZOLT_TRY_STATUS(stmt.bind(1, id));
    ZOLT_TRY_STATUS(stmt.bind(2, topic_filter));
    ZOLT_TRY_STATUS(stmt.run());
  }
  return insert_audit_event(db, id, "acl_granted", "broker-cli",
                            fmt::format("{}:{}", action, topic_filter));
}

}  // namespace

// Creates a principal with no ACLs; grant_acl adds them later, one per call and each in its own
// transaction.
Status create_principal(const std::filesystem::path& sqlite_path, std::string_view client_id,
                        std::string_view username, std::string_view password,
                        std::string_view principal_kind,
                        std::optional<std::uint64_t> max_payload_bytes) {
  // Fields are checked before the schema is initialised, so bad arguments leave the database
  // untouched. Only the password's length is passed on.
  ZOLT_TRY_STATUS(validate_principal_fields(client_id, username, password.size(), principal_kind));
  ZOLT_TRY_STATUS(initialize_schema(sqlite_path));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  ZOLT_TRY_STATUS(
      insert_principal(db, client_id, username, password, principal_kind, max_payload_bytes));
  return tx.commit();
}

Status grant_acl(const std::filesystem::path& sqlite_path, std::string_view client_id,
                 std::string_view username, std::string_view action,
                 std::string_view topic_filter) {
  // Action and filter are checked before the database is opened, and the action must match
  // exactly: "Publish" is refused.
  if (action != "publish" && action != "subscribe") {
    return Error("ACL action must be publish or subscribe");
  }
  if (!topics::is_valid_topic_filter(topic_filter)) return Error("invalid ZOLT topic filter");
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  // The lookup is inside the transaction, so the principal found is the one the ACL is attached
  // to.
  ZOLT_TRY(auto id, require_principal_id(db, client_id, username));
  ZOLT_TRY_STATUS(insert_acl(db, id, action, topic_filter));
  return tx.commit();
}

// Writes the principal, both ACLs and the broadcast grant in a single transaction, so a failure
// midway does not leave an administrator without its rights.
Status create_administrator(const std::filesystem::path& sqlite_path, std::string_view client_id,
                            std::string_view username, std::string_view password,
                            std::optional<std::uint64_t> max_payload_bytes,
                            const std::function<void()>& before_commit) {
  ZOLT_TRY_STATUS(validate_principal_fields(client_id, username, password.size(), "administrator"));
  ZOLT_TRY_STATUS(initialize_schema(sqlite_path));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  ZOLT_TRY(auto id,
           insert_principal(db, client_id, username, password, "administrator", max_payload_bytes));
  // The two passes write the audit details "publish:#" and "subscribe:#"; the second also adds the
  // broadcast grant for "#".
  for (const char* action : {"publish", "subscribe"})
    ZOLT_TRY_STATUS(insert_acl(db, id, action, "#"));
  // The callback runs when all rows are written but not yet committed. If it throws, the commit is
  // not reached. An empty function is skipped.
  if (before_commit) before_commit();
  return tx.commit();
}

Result<bool> has_administrator(const std::filesystem::path& sqlite_path) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectAnyAdministrator));
  // The query selects a constant with LIMIT 1, so whether a row comes back is the whole answer.
  // Disabled administrators count too, as the query tests the kind alone.
  return stmt.step();
}

Status recover_administrator_password(const std::filesystem::path& sqlite_path,
                                      std::string_view client_id, std::string_view username,
                                      std::string_view new_password) {
  // Recovery needs an existing database and, unlike the create functions, does not initialise a
  // schema.
  if (!names_regular_file(sqlite_path)) {
    return Error::format(
        "ZOLT SQLite database {} does not exist; run `zolt-broker bootstrap` first",
        sqlite_path.string());
  }
  ZOLT_TRY_STATUS(
      validate_principal_fields(client_id, username, new_password.size(), "administrator"));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  std::int64_t id = 0;
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectKind));
    ZOLT_TRY_STATUS(stmt.bind(1, client_id));
    ZOLT_TRY_STATUS(stmt.bind(2, username));
    ZOLT_TRY(bool row, stmt.step());
    if (!row) return Error("administrator principal not found");
    // The kind is checked before anything is written, so this path cannot reset the password of
    // another kind of principal.
    if (stmt.column_text(1) != "administrator") {
      return Error("the selected principal is not an administrator");
    }
    // The id is copied out because the statement ends with this block, and both the update and the
    // audit event need it.
    id = stmt.column_int64(0);
  }
  // Hashing inside the transaction holds the write lock for one Argon2id run; the command owns
  // the database through the instance lock, so nothing waits on it.
  ZOLT_TRY(auto hash, hash_password(new_password));
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSetPassword));
    ZOLT_TRY_STATUS(stmt.bind(1, hash));
    ZOLT_TRY_STATUS(stmt.bind(2, id));
    ZOLT_TRY_STATUS(stmt.run());
  }
  // Sessions opened under the old password go in the same transaction as the new hash, so a
  // failure here leaves both the old password and the sessions in place.
  ZOLT_TRY_STATUS(db.execute(kDeletePortalSessions));
  ZOLT_TRY_STATUS(insert_audit_event(db, id, "administrator_password_recovered", "local-recovery",
                                     fmt::format("{}:{}", client_id, username)));
  return tx.commit();
}

}  // namespace zolt::auth
