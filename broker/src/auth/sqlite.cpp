/*
 * Wraps the SQLite C API in objects that own their handles and report failure through Result and
 * Status. A Connection opens the file, a Statement prepared on it takes values through bind and
 * yields rows through step, and a Transaction groups several statements into one unit. A
 * Transaction points at its Connection, which must therefore stay in place until the transaction
 * has ended. Error texts come from the connection's latest call, so they are fetched right after
 * the failure.
 */
#include "auth/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace zolt::auth::sqlite {
namespace {

// Without a connection only the result code is left to describe the failure, hence the fallback to
// the generic text.
Error database_error(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(text != nullptr ? text : sqlite3_errstr(rc));
}

}  // namespace

// The source gives up its handle, so it is closed once. Without the self-check, assigning an
// object to itself would close the handle it goes on using.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// sqlite3_close_v2 puts off the real closing until the last statement is finalized, so a Statement
// destroyed later still has a valid handle.
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's lock per connection, so one Connection must not be used by two
  // threads at once. URI makes "file:" names work.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails. Wrapping it before rc is checked
  // means that the error return closes it too.
  Connection connection(db);
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  return connection;
}

// Runs all statements in the text and stops at the first failure; earlier ones remain in effect
// unless a transaction surrounds them.
Status Connection::execute(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error(std::move(text));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
Error Connection::error() const { return database_error(db_, sqlite3_errcode(db_)); }

bool Connection::last_failure_was_constraint() const {
  // The low byte of an extended code is its primary code: a unique violation is 2067, or 0x813,
  // and 0x13 is 19, SQLITE_CONSTRAINT. Ask before the connection is used again, since the next
  // call may replace the code.
  return (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_CONSTRAINT;
}

// Compiles only the first statement in sql; text after it is ignored. Use Connection::execute for
// batches.
Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return database_error(connection.handle(), rc);
  return Statement(connection.handle(), stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return database_error(db_, rc);
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as a freshly computed
// token hash may be gone before step() runs.
Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_u64(int index, std::optional<std::uint64_t> value) {
  if (!value) return bind_null(index);
  // SQLite integers are signed, so a value above 9223372036854775807 would turn negative in the
  // cast and be rejected on reading.
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error::format("convert max_payload_bytes {} to a signed 64-bit integer: out of range",
                         *value);
  }
  return bind(index, static_cast<std::int64_t>(*value));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return database_error(db_, rc);
}

// One step completes an INSERT, UPDATE or DELETE without results. A row, if there is one, is
// dropped.
Status Statement::run() {
  ZOLT_TRY(bool row, step());
  (void)row;
  return {};
}

Status Statement::reset() {
  // The return value only repeats the error of the last step, which step() has already reported,
  // so it is ignored.
  sqlite3_reset(stmt_);
  return check_bind(sqlite3_clear_bindings(stmt_));
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The text is fetched before its size, because this call may convert the value and change its
  // length. Using the size keeps embedded zero bytes; NULL becomes an empty string.
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Result<std::optional<std::uint64_t>> Statement::column_optional_u64(int column,
                                                                    std::string_view name) const {
  // Tested first, because column_int64 reads NULL as 0 and a missing value would pass for a real
  // zero.
  if (is_null(column)) return std::optional<std::uint64_t>{};
  const std::int64_t value = column_int64(column);
  if (value < 0) return Error::format("invalid stored {} {}: negative value", name, value);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock up front: a deferred transaction that read first could not
  // upgrade once another connection committed (WAL snapshot), and would fail as "locked" instead
  // of waiting out the busy time-out.
  ZOLT_TRY_STATUS(connection.execute("BEGIN IMMEDIATE"));
  return Transaction(connection);
}

Transaction::~Transaction() {
  // After some errors SQLite rolls back by itself and returns to autocommit, and a second ROLLBACK
  // would then fail.
  if (connection_ != nullptr && !connection_->autocommit()) {
    (void)connection_->execute("ROLLBACK");
  }
}

// The pointer is cleared only once COMMIT has succeeded, so after a failed commit the destructor
// still rolls back.
Status Transaction::commit() {
  ZOLT_TRY_STATUS(connection_->execute("COMMIT"));
  connection_ = nullptr;
  return {};
}

}  // namespace zolt::auth::sqlite
