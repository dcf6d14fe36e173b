// A thin RAII layer over SQLite's C API: a connection, a prepared statement and a transaction that
// rolls back unless committed. Errors carry SQLite's own message; values are always bound as
// parameters. One connection per store operation, used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zolt::auth::sqlite {

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating when missing) with extended result codes, without SQLite's own mutex.
  static Result<Connection> open(const std::filesystem::path& path);

  // Runs one or more statements without parameters.
  Status execute(const std::string& sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool autocommit() const;
  sqlite3* handle() const { return db_; }

  // The error of the last failed call on this connection.
  Error error() const;
  // Whether the last failed call broke a constraint (UNIQUE, CHECK, FOREIGN KEY...).
  bool last_failure_was_constraint() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};


class Statement {
 public:
  static Result<Statement> prepare(Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 in the text.
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind_null(int index);
  // NULL for none; a value above the largest signed 64-bit integer is refused.
  Status bind_optional_u64(int index, std::optional<std::uint64_t> value);

  // Advances to the next row: true for a row, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Status run();
  Status reset();

  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  // NULL for none; a negative value is an error.
  Result<std::optional<std::uint64_t>> column_optional_u64(int column, std::string_view name) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// "BEGIN IMMEDIATE" on construction; "ROLLBACK" on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace zolt::auth::sqlite
