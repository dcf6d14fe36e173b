// The portal's sign-in, its sessions and the audit listing. A session token never reaches the
// database: rows are keyed by its labelled hash, so a stolen database file signs nobody in.
#include "auth/store.h"
#include "common/text.h"

namespace zolt::auth {
namespace {

// A row goes only when expires_at lies strictly before the current second, while kSelectSession
// accepts expires_at >= now. The two conditions are exact opposites, so the purge never removes a
// session that a lookup would still accept; change them together.
constexpr const char* kDeleteExpiredSessions =
    "DELETE FROM zolt_portal_sessions WHERE expires_at < unixepoch()";
// The lifetime is added to SQLite's own clock, the same unixepoch() that the expiry conditions
// use, so no second clock is involved. If the token hash is already stored, REPLACE overwrites
// that row with the new owner and expiry instead of failing.
constexpr const char* kInsertSession =
    "INSERT OR REPLACE INTO zolt_portal_sessions(token_hash, client_id, username, csrf_token, "
    "expires_at) VALUES(?1, ?2, ?3, ?4, unixepoch() + ?5)";
constexpr const char* kSelectSession =
    "SELECT client_id, username, csrf_token, expires_at FROM zolt_portal_sessions WHERE "
    "token_hash = ?1 AND expires_at >= unixepoch()";
// Finds the principal by name, because a session row stores client_id and username but no
// principal id.
constexpr const char* kSelectSessionPrincipal =
    "SELECT enabled, principal_kind FROM zolt_principals WHERE client_id = ?1 AND username = ?2";
constexpr const char* kDeleteSession = "DELETE FROM zolt_portal_sessions WHERE token_hash = ?1";
constexpr const char* kSelectLogin =
    "SELECT id, password_hash, enabled, principal_kind FROM zolt_principals WHERE client_id = ?1 "
    "AND username = ?2";
constexpr const char* kSetPassword =
    "UPDATE zolt_principals SET password_hash = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2";
// If ?3 matches no stored hash, the last condition holds for every row and the principal loses all
// sessions.
constexpr const char* kDeleteOtherSessions =
    "DELETE FROM zolt_portal_sessions WHERE client_id = ?1 AND username = ?2 AND token_hash <> ?3";
constexpr const char* kSelectAudit =
    "SELECT event_type, actor, detail, created_at FROM zolt_credential_audit ORDER BY id DESC "
    "LIMIT 100";

constexpr std::string_view kAdministrator = "administrator";

// read_login fills this by position, so the field order here and the column order of kSelectLogin
// must change together.
struct LoginRow {
  std::int64_t id = 0;
  std::string password_hash;
  bool enabled = false;
  std::string principal_kind;

  // Only an enabled administrator is worth an Argon2id verification.
  bool may_sign_in() const { return enabled && principal_kind == kAdministrator; }
};

// An unknown name gives an empty optional and a database failure gives an Error, so callers can
// tell the two apart. One step is enough, since the schema makes the pair of client_id and
// username unique.
Result<std::optional<LoginRow>> read_login(sqlite::Connection& db, std::string_view client_id,
                                           std::string_view username) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectLogin));
  ZOLT_TRY_STATUS(stmt.bind(1, client_id));
  ZOLT_TRY_STATUS(stmt.bind(2, username));
  ZOLT_TRY(bool found, stmt.step());
  if (!found) return std::optional<LoginRow>{};
  return std::optional<LoginRow>(LoginRow{stmt.column_int64(0), stmt.column_text(1),
                                          stmt.column_int64(2) == 1, stmt.column_text(3)});
}

// The statement in sql must take the token hash as ?1 and need no other value. run() doesn't
// report how many rows were touched, so a token without a row still counts as success.
Status run_with_token_hash(const std::filesystem::path& sqlite_path, const char* sql,
                           std::string_view session_token) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, sql));
  ZOLT_TRY_STATUS(stmt.bind(1, portal_token_hash(session_token)));
  return stmt.run();
}

}  // namespace

// Every read and write of a session row must derive its key through this function, or the row
// won't be found. The label has 22 visible characters plus the zero, hence the length of 23;
// without an explicit length the view would stop before that zero and every stored hash would
// change.
std::string portal_token_hash(std::string_view token) {
  // The label's own terminating zero separates it from the token.
  static constexpr std::string_view kLabel("ZOLT portal session v1\0", 23);
  return sha256_hex({kLabel, token});
}

// The caller supplies both tokens and keeps the plain session token, because only its hash is
// stored here and it can't be read back later.
Status create_portal_session(const std::filesystem::path& sqlite_path, std::string_view client_id,
                             std::string_view username, std::string_view session_token,
                             std::string_view csrf_token) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  // Lookups already ignore expired rows; purging them at each sign-in keeps the table from growing
  // without end.
  ZOLT_TRY_STATUS(db.execute(kDeleteExpiredSessions));
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kInsertSession));
  ZOLT_TRY_STATUS(stmt.bind(1, portal_token_hash(session_token)));
  ZOLT_TRY_STATUS(stmt.bind(2, client_id));
  ZOLT_TRY_STATUS(stmt.bind(3, username));
  ZOLT_TRY_STATUS(stmt.bind(4, csrf_token));
  ZOLT_TRY_STATUS(stmt.bind(5, kPortalSessionSeconds));
  return stmt.run();
}

// An unknown token, an expired session and a principal that may no longer sign in all give the
// same empty optional. An Error means that the database itself failed.
Result<std::optional<PortalSession>> lookup_portal_session(const std::filesystem::path& sqlite_path,
                                                           std::string_view session_token) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  PortalSession session;
  {
    // The inner scope finalizes this statement before the next one is prepared, so its column
    // values are copied into session first.
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectSession));
    ZOLT_TRY_STATUS(stmt.bind(1, portal_token_hash(session_token)));
    ZOLT_TRY(bool found, stmt.step());
    if (!found) return std::optional<PortalSession>{};
    session = {stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3)};
  }
  // The session ends with its administrator: deleted, disabled or given another kind.
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectSessionPrincipal));
  ZOLT_TRY_STATUS(stmt.bind(1, session.client_id));
  ZOLT_TRY_STATUS(stmt.bind(2, session.username));
  ZOLT_TRY(bool found, stmt.step());
  // The order matters: without a row there are no columns to read, so found is tested before the
  // other two conditions.
  if (!found || stmt.column_int64(0) != 1 || stmt.column_text(1) != kAdministrator) {
    return std::optional<PortalSession>{};
  }
  return std::optional<PortalSession>(std::move(session));
}

Status delete_portal_session(const std::filesystem::path& sqlite_path,
                             std::string_view session_token) {
  return run_with_token_hash(sqlite_path, kDeleteSession, session_token);
}

// Returns false alike for an unknown name, a disabled or non-administrator principal and a wrong
// password. It creates no session; that is the separate job of create_portal_session.
Result<bool> verify_administrator_login(const std::filesystem::path& sqlite_path,
                                        std::string_view client_id, std::string_view username,
                                        std::string_view password) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto row, read_login(db, client_id, username));
  // Evaluation stops at the first failed condition, which protects the access to an empty row and
  // skips the costly hash for principals that may not sign in.
  return row && row->may_sign_in() && verify_password(password, row->password_hash);
}

// Once tx exists, each early return destroys it without a commit and rolls back. The new hash, the
// audit row and the ended sessions therefore take effect together or not at all.
Status change_administrator_password(const std::filesystem::path& sqlite_path,
                                     std::string_view actor, std::string_view client_id,
                                     std::string_view username, std::string_view current_password,
                                     std::string_view new_password,
                                     std::string_view kept_session_token) {
  // Runs before the database is opened, so rejected input never takes the write lock.
  ZOLT_TRY_STATUS(
      validate_principal_fields(client_id, username, new_password.size(), kAdministrator));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  // The check and the write share one write transaction, so the password that was verified is
  // the one replaced. It holds the write lock for two Argon2id runs; other writers wait within
  // the busy time-out.
  ZOLT_TRY(auto tx, sqlite::Transaction::begin(db));
  ZOLT_TRY(auto row, read_login(db, client_id, username));
  if (!row) return Error("administrator principal not found");
  if (!row->may_sign_in() || !verify_password(current_password, row->password_hash)) {
    return Error("current administrator password is incorrect");
  }
  ZOLT_TRY(auto hash, hash_password(new_password));
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSetPassword));
    ZOLT_TRY_STATUS(stmt.bind(1, hash));
    ZOLT_TRY_STATUS(stmt.bind(2, row->id));
    ZOLT_TRY_STATUS(stmt.run());
  }
  // Written through the same connection and so inside the transaction: a failed audit insert also
  // undoes the password change.
  ZOLT_TRY_STATUS(insert_audit_event(db, row->id, "portal_password_changed", actor, ""));
  // A session signed in with the old password, perhaps by whoever learnt it, ends with it.
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kDeleteOtherSessions));
    ZOLT_TRY_STATUS(stmt.bind(1, client_id));
    ZOLT_TRY_STATUS(stmt.bind(2, username));
    // The session named by the caller survives, so the administrator who changes the password
    // stays signed in there.
    ZOLT_TRY_STATUS(stmt.bind(3, portal_token_hash(kept_session_token)));
    ZOLT_TRY_STATUS(stmt.run());
  }
  return tx.commit();
}

// Returns the newest 100 events at most, newest first by id. With no events the result is an empty
// JSON array rather than null.
Result<Json> list_credential_audit(const std::filesystem::path& sqlite_path) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectAudit));
  Json entries = Json::array();
  while (true) {
    ZOLT_TRY(bool row, stmt.step());
    if (!row) break;
    // Rows written by hand may hold any bytes; the listing must still be writable as JSON.
    entries.push_back({{"eventType", to_valid_utf8(stmt.column_text(0))},
                       {"actor", to_valid_utf8(stmt.column_text(1))},
                       {"detail", to_valid_utf8(stmt.column_text(2))},
                       {"createdAt", to_valid_utf8(stmt.column_text(3))}});
  }
  return entries;
}

// This event concerns the broker's configuration and not a principal, so it carries no principal
// id; the actor alone says who saved it.
Status record_runtime_configuration_saved(const std::filesystem::path& sqlite_path,
                                          std::string_view actor) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  return insert_audit_event(db, std::nullopt, "runtime_configuration_updated", actor,
                            "portal configuration saved");
}

}  // namespace zolt::auth
