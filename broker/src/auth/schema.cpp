// The database file: how a connection is opened, the schema batch, the version row and the
// migrations from versions 1 and 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "auth/store.h"

namespace zolt::auth {
namespace {

// IF NOT EXISTS lets this batch run on every initialization: it adds missing tables and leaves
// existing ones as they are, so a changed column needs a migration of its own. Deleting a
// principal removes its ACLs and grants by cascade, while its audit rows stay with a null
// principal_id. Portal sessions have no foreign key, which is why lookup_portal_session checks the
// principal again. WAL mode is stored in the file, but foreign_keys applies to one connection only
// and is set again in open_database.
constexpr const char* kSchemaBatch = R"sql(PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS zolt_metadata (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS zolt_principals (
  id INTEGER PRIMARY KEY,
  client_id TEXT NOT NULL,
  username TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  principal_kind TEXT NOT NULL DEFAULT 'client',
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  max_payload_bytes INTEGER,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(client_id, username)
);
CREATE TABLE IF NOT EXISTS zolt_acls (
  id INTEGER PRIMARY KEY,
  principal_id INTEGER NOT NULL REFERENCES zolt_principals(id) ON DELETE CASCADE,
  action TEXT NOT NULL CHECK (action IN ('publish', 'subscribe')),
  topic_filter TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(principal_id, action, topic_filter)
);
CREATE TABLE IF NOT EXISTS zolt_subscription_grants (
  id INTEGER PRIMARY KEY,
  principal_id INTEGER NOT NULL REFERENCES zolt_principals(id) ON DELETE CASCADE,
  topic_filter TEXT NOT NULL,
  delivery_mode TEXT NOT NULL CHECK (delivery_mode IN ('broadcast', 'shared')),
  share_group TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CHECK ((delivery_mode = 'broadcast' AND share_group = '') OR (delivery_mode = 'shared' AND length(share_group) > 0)),
  UNIQUE(principal_id, topic_filter, delivery_mode, share_group)
);
CREATE INDEX IF NOT EXISTS idx_zolt_principals_login ON zolt_principals(client_id, username);
CREATE INDEX IF NOT EXISTS idx_zolt_acls_principal ON zolt_acls(principal_id, action);
CREATE INDEX IF NOT EXISTS idx_zolt_subscription_grants_principal ON zolt_subscription_grants(principal_id, topic_filter);
CREATE TABLE IF NOT EXISTS zolt_credential_audit (
  id INTEGER PRIMARY KEY,
  principal_id INTEGER REFERENCES zolt_principals(id) ON DELETE SET NULL,
  event_type TEXT NOT NULL,
  actor TEXT NOT NULL DEFAULT 'broker-cli',
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS zolt_portal_sessions (
  token_hash TEXT PRIMARY KEY NOT NULL,
  client_id TEXT NOT NULL,
  username TEXT NOT NULL,
  csrf_token TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS zolt_portal_settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS zolt_management_services (
  service_id TEXT PRIMARY KEY NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  ed25519_public_key TEXT NOT NULL,
  policy_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// The comparisons with "3" in initialize_schema and verify_schema repeat this value. Raising it
// means changing both and adding a branch for the old version.
constexpr const char* kCurrentVersion = "3";
constexpr const char* kSelectVersion =
    "SELECT value FROM zolt_metadata WHERE key = 'schema_version'";
constexpr const char* kInsertVersion =
    "INSERT INTO zolt_metadata(key, value) VALUES('schema_version', ?1)";
constexpr const char* kUpdateVersion =
    "UPDATE zolt_metadata SET value = ?1 WHERE key = 'schema_version'";
// A subscribe ACL of principal 7 on "a/b" becomes the grant (7, "a/b", "broadcast", ""), with the
// empty group that the table's CHECK demands for broadcast. OR IGNORE skips grants that exist
// already, so a migration interrupted before the version update can simply run again.
constexpr const char* kMigrateV1Grants =
    "INSERT OR IGNORE INTO zolt_subscription_grants(\n"
    "                   principal_id, topic_filter, delivery_mode, share_group\n"
    "                 )\n"
    "                 SELECT principal_id, topic_filter, 'broadcast', ''\n"
    "                 FROM zolt_acls WHERE action = 'subscribe';";
// Asks SQLite's own catalogue, because preparing kSelectVersion without the table would fail with
// a raw SQL error. EXISTS yields one row holding 0 or 1.
constexpr const char* kMetadataExists =
    "SELECT EXISTS(\n"
    "           SELECT 1 FROM sqlite_master\n"
    "           WHERE type = 'table' AND name = 'zolt_metadata'\n"
    "         )";
constexpr const char* kV1Warning =
    "warning: migrated ZOLT schema v1 subscription ACLs to broadcast delivery grants; configure "
    "explicit shared grants for worker principals before production traffic\n";

std::string not_initialized() {
  return "ZOLT SQLite database is not initialized; run `zolt-broker bootstrap` first";
}

// The zolt_metadata table must exist, or prepare fails. An empty optional means that the table is
// there but holds no version yet.
Result<std::optional<std::string>> read_version(sqlite::Connection& db) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectVersion));
  ZOLT_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(stmt.column_text(0));
}

// Takes either kInsertVersion or kUpdateVersion; both expect the version as ?1. The update changes
// nothing if the row is absent, so a new database needs the insert.
Status write_version(sqlite::Connection& db, const char* sql) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, sql));
  ZOLT_TRY_STATUS(stmt.bind(1, std::string_view(kCurrentVersion)));
  return stmt.run();
}

Error unsupported_version(const std::string& version) {
  return Error::format("unsupported ZOLT SQLite schema version {}", version);
}

// Creates an absent database file with owner-only permissions; SQLite gives its WAL and shared
// memory files the same mode.
void create_private_file(const std::filesystem::path& path) {
  // Such a name is a URI that SQLite interprets itself, so creating a file literally called that
  // would be wrong.
  if (path.native().starts_with("file:")) return;
  // O_EXCL makes this fail if another process has created the file since the check, and that file
  // is then left alone. The failure isn't reported here, because the SQLite open that follows
  // reports any real problem.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Every function here that takes a path opens its connection through this one, so the two
// per-connection settings below always apply. An absent file is created, so callers that must not
// create one have to check first.
Result<sqlite::Connection> open_database(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // The path is handed on as a C string, which ends at the first zero byte; SQLite would open a
  // different, shorter name.
  if (shown.find('\0') != std::string::npos) {
    return Error("path contains a NUL character").context("open SQLite database {}", shown);
  }
  // Must come before the open, since SQLite would otherwise create the file itself with its
  // default permissions.
  if (!path_exists(path)) create_private_file(path);
  auto opened = sqlite::Connection::open(path);
  if (!opened.ok()) return std::move(opened).error().context("open SQLite database {}", shown);
  sqlite::Connection db = std::move(opened).value();
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails as
  // busy.
  ZOLT_TRY_STATUS(db.execute("PRAGMA busy_timeout = 5000;"));
  // SQLite enforces foreign keys only where a connection asks for it; without this, deleting a
  // principal would leave its ACLs and grants behind.
  ZOLT_TRY_STATUS(db.execute("PRAGMA foreign_keys = ON;"));
  return db;
}

Status create_database_directory(const std::filesystem::path& sqlite_path) {
  const auto parent = sqlite_path.parent_path();
  // A bare file name such as "zolt.db" has no parent part and belongs in the working directory, so
  // there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(ec.message()).context("create SQLite directory {}", parent.string());
  return {};
}

// Creates a new database or migrates an old one, and can be repeated on a current one. The batch
// runs first, because read_version needs the metadata table and the grants migration needs the
// grants table.
Status initialize_schema(const std::filesystem::path& sqlite_path) {
  ZOLT_TRY_STATUS(create_database_directory(sqlite_path));
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY_STATUS(db.execute(kSchemaBatch));
  auto read = read_version(db);
  if (!read.ok()) return std::move(read).error();
  if (!read.value().has_value()) return write_version(db, kInsertVersion);
  const std::string_view version = *read.value();
  if (version == "3") return {};
  // The batch above has already added whatever tables were missing, so only the version row
  // remains to be changed.
  if (version == "2") return write_version(db, kUpdateVersion);
  if (version == "1") {
    // The grants are copied before the version changes. If the process stops in between, the
    // database still says "1" and the next run repeats the copy. Afterwards the version goes
    // straight to "3".
    ZOLT_TRY_STATUS(db.execute(kMigrateV1Grants));
    ZOLT_TRY_STATUS(write_version(db, kUpdateVersion));
    std::fputs(kV1Warning, stderr);
    return {};
  }
  return unsupported_version(std::string(version));
}

// The stored version of an initialised database; opens and closes its own connection.
Result<std::string> read_initialized_version(const std::filesystem::path& sqlite_path) {
  auto opened = open_database(sqlite_path);
  if (!opened.ok()) {
    return std::move(opened).error().context(
        "open ZOLT SQLite database {}; run `zolt-broker bootstrap` first", sqlite_path.string());
  }
  auto db = std::move(opened).value();
  ZOLT_TRY(auto exists_stmt, sqlite::Statement::prepare(db, kMetadataExists));
  ZOLT_TRY(bool row, exists_stmt.step());
  // The file exists but holds no ZOLT tables, for example an empty database, so the user is told
  // to run bootstrap.
  if (!row || exists_stmt.column_int64(0) == 0) return Error(not_initialized());
  auto read = read_version(db).context("read ZOLT SQLite schema version");
  if (!read.ok()) return std::move(read).error();
  if (!read.value().has_value()) return Error(not_initialized());
  // Moves the string out, so the result doesn't depend on the connection, which closes on return.
  return std::move(*read.value());
}

// Accepts a current database and migrates versions 1 and 2 on the spot, so a call may write to the
// file. Unlike initialize_schema, it refuses a missing or empty database instead of setting one
// up.
Status verify_schema(const std::filesystem::path& sqlite_path) {
  // open_database would create the missing file, and a mere check would leave an empty database
  // behind.
  if (!path_exists(sqlite_path)) return Error(not_initialized());
  auto read = read_initialized_version(sqlite_path);
  if (!read.ok()) return std::move(read).error();
  const std::string_view version = read.value();
  if (version == "3") return {};
  if (version == "2") {
    return initialize_schema(sqlite_path).context("migrate ZOLT SQLite schema v2 to v3");
  }
  if (version == "1") {
    return initialize_schema(sqlite_path).context("migrate ZOLT SQLite schema v1 to v2");
  }
  return unsupported_version(std::string(version));
}

}  // namespace zolt::auth
