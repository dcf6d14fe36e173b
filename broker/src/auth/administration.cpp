// Listing, updating, provisioning and deleting principals; each change is one transaction that
// also appends its audit row, so a failure leaves nothing of it behind.
#include <fmt/format.h>

#include "auth/store.h"

namespace zolt::auth {
namespace {

constexpr const char* kInsertAudit =
    "INSERT INTO zolt_credential_audit(principal_id, event_type, actor, detail) VALUES(?1, ?2, "
    "?3, ?4)";
constexpr const char* kSelectId =
    "SELECT id FROM zolt_principals WHERE client_id = ?1 AND username = ?2";
// OR IGNORE skips a row that would break a uniqueness rule, so a repeated filter need not fail the
// change. The grant insert below has no such clause: a constraint violation there is an error and
// ends the whole transaction.
constexpr const char* kInsertAcl =
    "INSERT OR IGNORE INTO zolt_acls(principal_id, action, topic_filter)\n"
    "                 VALUES(?1, ?2, ?3)";
constexpr const char* kInsertGrant =
    "INSERT INTO zolt_subscription_grants(\n"
    "               principal_id, topic_filter, delivery_mode, share_group\n"
    "             ) VALUES(?1, ?2, ?3, ?4)";
constexpr const char* kDeleteAcls = "DELETE FROM zolt_acls WHERE principal_id = ?1";
constexpr const char* kDeleteGrants =
    "DELETE FROM zolt_subscription_grants WHERE principal_id = ?1";
// The column order matters: list_principals reads these by position, with the id at 0 because the
// returned records do not carry it.
constexpr const char* kListPrincipals =
    "SELECT id, client_id, username, principal_kind, enabled, max_payload_bytes\n"
    "         FROM zolt_principals ORDER BY username, client_id";
// Neither the password hash nor the identifying pair is touched, so an update cannot change a
// password or rename a principal.
constexpr const char* kUpdatePrincipal =
    "UPDATE zolt_principals\n"
    "         SET principal_kind = ?1, enabled = ?2, max_payload_bytes = ?3,\n"
    "             updated_at = CURRENT_TIMESTAMP\n"
    "         WHERE id = ?4";
// The parameter numbers do not follow the text order: enabled is ?5, after the row id at ?4. The
// binds in provision_principal go by number, so renumbering here means changing them too.
constexpr const char* kReprovisionPrincipal =
    "UPDATE zolt_principals\n"
    "             SET password_hash = ?1, principal_kind = ?2, enabled = ?5,\n"
    "                 max_payload_bytes = ?3, updated_at = CURRENT_TIMESTAMP\n"
    "             WHERE id = ?4";
constexpr const char* kProvisionPrincipal =
    "INSERT INTO zolt_principals(\n"
    "               client_id, username, password_hash, principal_kind, max_payload_bytes, "
    "enabled\n"
    "             ) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kDeletePrincipal = "DELETE FROM zolt_principals WHERE id = ?1";
constexpr const char* kSelectKind = "SELECT principal_kind FROM zolt_principals WHERE id = ?1";

// Runs a statement whose only parameter is a row id. It does not tell the caller whether a row
// matched; delete_principal asks the connection for that afterwards.
Status run_for_id(sqlite::Connection& db, const char* sql, std::int64_t id) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, sql));
  ZOLT_TRY_STATUS(stmt.bind(1, id));
  return stmt.run();
}

// Must run inside the caller's transaction and ahead of its first write, so that the kind tested
// is still the stored one when the change is made. An empty check returns before any query, and an
// error from the check passes through unchanged.
Status check_stored_kind(sqlite::Connection& db, std::int64_t id, const StoredKindCheck& check) {
  if (!check) return {};
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectKind));
  ZOLT_TRY_STATUS(stmt.bind(1, id));
  ZOLT_TRY(bool row, stmt.step());
  if (!row) return Error("ZOLT principal not found");
  return check(stmt.column_text(0));
}

// Counts the lists as requested, not the rows stored, so a duplicate filter that the ACL insert
// ignores is still counted. Two publish filters, one subscribe filter and one grant give
// "publish_acls=2,subscribe_acls=1,subscription_grants=1".
std::string policy_counts(const std::vector<std::string>& publish,
                          const std::vector<std::string>& subscribe,
                          const std::vector<DeliveryGrant>& grants) {
  return fmt::format("publish_acls={},subscribe_acls={},subscription_grants={}", publish.size(),
                     subscribe.size(), grants.size());
}

}  // namespace

// Opens no transaction of its own: the row belongs to whatever transaction the caller has open on
// this connection, and is kept or dropped with it.
Status insert_audit_event(sqlite::Connection& db, std::optional<std::int64_t> principal_id,
                          std::string_view event_type, std::string_view actor,
                          std::string_view detail) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kInsertAudit));
  // An event without a principal is stored with a NULL id rather than a made-up number.
  if (principal_id) {
    ZOLT_TRY_STATUS(stmt.bind(1, *principal_id));
  } else {
    ZOLT_TRY_STATUS(stmt.bind_null(1));
  }
  ZOLT_TRY_STATUS(stmt.bind(2, event_type));
  ZOLT_TRY_STATUS(stmt.bind(3, actor));
  ZOLT_TRY_STATUS(stmt.bind(4, detail));
  return stmt.run();
}

// Keeps "no such principal" apart from a store failure: the first is a successful result holding
// an empty optional, the second an error. provision_principal relies on this to choose between
// insert and update.
Result<std::optional<std::int64_t>> find_principal_id(sqlite::Connection& db,
                                                      std::string_view client_id,
                                                      std::string_view username) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectId));
  ZOLT_TRY_STATUS(stmt.bind(1, client_id));
  ZOLT_TRY_STATUS(stmt.bind(2, username));
  ZOLT_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(stmt.column_int64(0));
}

Result<std::int64_t> require_principal_id(sqlite::Connection& db, std::string_view client_id,
                                          std::string_view username) {
  // Handled by hand instead of with ZOLT_TRY so that a store error gains context while keeping its
  // cause. A missing row gives the bare message.
  auto found = find_principal_id(db, client_id, username);
  if (!found.ok()) return std::move(found).error().context("ZOLT principal not found");
  if (!*found) return Error("ZOLT principal not found");
  // The first dereference opens the Result, the second the optional; both were checked above.
  return **found;
}

// Only adds rows. A caller that replaces a policy must call delete_acls_and_grants first, and the
// principal row must already exist because its id goes into each row.
Status write_acls_and_grants(sqlite::Connection& db, std::int64_t principal_id,
                             const std::vector<std::string>& publish,
                             const std::vector<std::string>& subscribe,
                             const std::vector<DeliveryGrant>& delivery_grants) {
  {
    ZOLT_TRY(auto acl, sqlite::Statement::prepare(db, kInsertAcl));
    // One prepared statement serves both actions, and the pairs hold pointers so the lists are not
    // copied. With publish {"a"} and subscribe {"a", "b"} it runs three times.
    for (const auto& [action, list] : {std::pair{"publish", &publish}, {"subscribe", &subscribe}}) {
      for (const auto& filter : *list) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the binds of each round.
        ZOLT_TRY_STATUS(acl.reset());
        ZOLT_TRY_STATUS(acl.bind(1, principal_id));
        ZOLT_TRY_STATUS(acl.bind(2, std::string_view(action)));
        ZOLT_TRY_STATUS(acl.bind(3, filter));
        ZOLT_TRY_STATUS(acl.run());
      }
    }
  }
  ZOLT_TRY(auto grant_stmt, sqlite::Statement::prepare(db, kInsertGrant));
  for (const auto& grant : delivery_grants) {
    ZOLT_TRY_STATUS(grant_stmt.reset());
    ZOLT_TRY_STATUS(grant_stmt.bind(1, principal_id));
    ZOLT_TRY_STATUS(grant_stmt.bind(2, grant.topic_filter));
    ZOLT_TRY_STATUS(grant_stmt.bind(3, grant.delivery_mode));
    ZOLT_TRY_STATUS(grant_stmt.bind(4, grant.share_group));
    ZOLT_TRY_STATUS(grant_stmt.run());
  }
  return {};
}

Status delete_acls_and_grants(sqlite::Connection& db, std::int64_t principal_id) {
  ZOLT_TRY_STATUS(run_for_id(db, kDeleteAcls, principal_id));
  return run_for_id(db, kDeleteGrants, principal_id);
}

Result<std::vector<PrincipalRecord>> list_principals(const std::filesystem::path& sqlite_path) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  // The ids are kept beside the records because read_policy_lists needs them. The inner block ends
  // the listing statement before those further queries start on the same connection.
  std::vector<std::pair<std::int64_t, PrincipalRecord>> rows;
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kListPrincipals));
    while (true) {
      ZOLT_TRY(bool row, stmt.step());
      if (!row) break;
      PrincipalRecord record;
      record.client_id = stmt.column_text(1);
      record.username = stmt.column_text(2);
      record.principal_kind = stmt.column_text(3);
      record.enabled = stmt.column_int64(4) != 0;
      ZOLT_TRY(record.max_payload_bytes, stmt.column_optional_u64(5, "max_payload_bytes"));
      rows.emplace_back(stmt.column_int64(0), std::move(record));
    }
  }
  std::vector<PrincipalRecord> records;
  records.reserve(rows.size());
  for (auto& [id, record] : rows) {
    ZOLT_TRY(auto lists, read_policy_lists(db, id));
    record.publish = std::move(lists.publish);
    record.subscribe = std::move(lists.subscribe);
    record.delivery_grants = std::move(lists.delivery_grants);
    records.push_back(std::move(record));
  }
  return records;
}

Status update_principal(const std::filesystem::path& sqlite_path, std::string_view actor,
                        const PrincipalUpdate& update, const StoredKindCheck& check) {
  // Validation comes before the database is opened, so refused input never starts a transaction.
  ZOLT_TRY_STATUS(validate_update_fields(update.client_id, update.username, update.principal_kind));
  ZOLT_TRY_STATUS(
      validate_principal_policy(update.publish, update.subscribe, update.delivery_grants));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  ZOLT_TRY(auto id, require_principal_id(db, update.client_id, update.username));
  ZOLT_TRY_STATUS(check_stored_kind(db, id, check));
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kUpdatePrincipal));
    ZOLT_TRY_STATUS(stmt.bind(1, update.principal_kind));
    ZOLT_TRY_STATUS(stmt.bind(2, std::int64_t{update.enabled ? 1 : 0}));
    // The column is set on each update, so an absent limit replaces a stored one instead of
    // leaving it in place.
    ZOLT_TRY_STATUS(stmt.bind_optional_u64(3, update.max_payload_bytes));
    ZOLT_TRY_STATUS(stmt.bind(4, id));
    ZOLT_TRY_STATUS(stmt.run());
  }
  // The policy is replaced, not merged: with stored publish filters "a" and "b", an update listing
  // "b" and "c" leaves exactly "b" and "c". Empty lists remove everything.
  ZOLT_TRY_STATUS(delete_acls_and_grants(db, id));
  ZOLT_TRY_STATUS(
      write_acls_and_grants(db, id, update.publish, update.subscribe, update.delivery_grants));
  // Disabling a principal with one publish filter gives
  // "enabled=false,publish_acls=1,subscribe_acls=0,subscription_grants=0".
  const std::string detail =
      fmt::format("enabled={},{}", update.enabled,
                  policy_counts(update.publish, update.subscribe, update.delivery_grants));
  ZOLT_TRY_STATUS(insert_audit_event(db, id, "principal_updated", actor, detail));
  return tx.commit();
}

Status provision_principal(const std::filesystem::path& sqlite_path, std::string_view actor,
                           const PrincipalProvision& provision, const StoredKindCheck& check) {
  // This happens outside the transaction below, so a database created here remains even if the
  // provision is then refused.
  if (!path_exists(sqlite_path)) ZOLT_TRY_STATUS(initialize_schema(sqlite_path));
  ZOLT_TRY_STATUS(validate_principal_fields(provision.client_id, provision.username,
                                            provision.password.size(), provision.principal_kind));
  ZOLT_TRY_STATUS(
      validate_principal_policy(provision.publish, provision.subscribe, provision.delivery_grants));
  // Argon2id is slow by design, so the hash is computed before the transaction begins and other
  // writers do not wait for it.
  ZOLT_TRY(auto hash, hash_password(provision.password));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  // Looked up inside the transaction, so the choice between insert and update still holds when the
  // write happens.
  ZOLT_TRY(auto existing, find_principal_id(db, provision.client_id, provision.username));
  std::int64_t id = 0;
  const char* event = nullptr;
  if (existing) {
    id = *existing;
    ZOLT_TRY_STATUS(check_stored_kind(db, id, check));
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kReprovisionPrincipal));
    ZOLT_TRY_STATUS(stmt.bind(1, hash));
    ZOLT_TRY_STATUS(stmt.bind(2, provision.principal_kind));
    ZOLT_TRY_STATUS(stmt.bind_optional_u64(3, provision.max_payload_bytes));
    ZOLT_TRY_STATUS(stmt.bind(4, id));
    ZOLT_TRY_STATUS(stmt.bind(5, std::int64_t{provision.enabled ? 1 : 0}));
    ZOLT_TRY_STATUS(stmt.run());
    // Needed only in this branch, since a newly inserted principal has no earlier rules to clear.
    ZOLT_TRY_STATUS(delete_acls_and_grants(db, id));
    event = "principal_reprovisioned";
  } else {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kProvisionPrincipal));
    ZOLT_TRY_STATUS(stmt.bind(1, provision.client_id));
    ZOLT_TRY_STATUS(stmt.bind(2, provision.username));
    ZOLT_TRY_STATUS(stmt.bind(3, hash));
    ZOLT_TRY_STATUS(stmt.bind(4, provision.principal_kind));
    ZOLT_TRY_STATUS(stmt.bind_optional_u64(5, provision.max_payload_bytes));
    ZOLT_TRY_STATUS(stmt.bind(6, std::int64_t{provision.enabled ? 1 : 0}));
    ZOLT_TRY_STATUS(stmt.run());
    // Read this before any other insert: the ACL, grant and audit rows written next on the same
    // connection would change the value.
    id = db.last_insert_rowid();
    event = "principal_provisioned";
  }
  ZOLT_TRY_STATUS(write_acls_and_grants(db, id, provision.publish, provision.subscribe,
                                        provision.delivery_grants));
  ZOLT_TRY_STATUS(insert_audit_event(
      db, id, event, actor,
      policy_counts(provision.publish, provision.subscribe, provision.delivery_grants)));
  return tx.commit();
}

Status delete_principal(const std::filesystem::path& sqlite_path, std::string_view client_id,
                        std::string_view username, std::string_view actor,
                        const StoredKindCheck& check) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  ZOLT_TRY(auto id, require_principal_id(db, client_id, username));
  ZOLT_TRY_STATUS(check_stored_kind(db, id, check));
  // Written while the principal still exists. The detail spells out the pair, for example
  // "sensor-1:alice", so the entry stays readable once the row with those names is gone.
  ZOLT_TRY_STATUS(insert_audit_event(db, id, "principal_deleted", actor,
                                     fmt::format("{}:{}", client_id, username)));
  ZOLT_TRY_STATUS(run_for_id(db, kDeletePrincipal, id));
  // Must directly follow the delete, as the count refers to the latest change on the connection.
  // Returning here skips the commit, so the audit row above is dropped as well.
  if (db.changes() == 0) return Error("ZOLT principal not found");
  return tx.commit();
}

}  // namespace zolt::auth
