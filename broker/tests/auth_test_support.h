// Fixtures of the credential store tests: a temporary data directory, direct SQL on the test
// database (to set up rows and read what the store wrote), and a driver that runs an awaitable to
// completion so that assertions stay outside coroutines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "support/python.h"

namespace zolt::auth::test {

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on its own connection; NULL columns read as "NULL". Fails the test on an error.
inline Rows query(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  char* error = nullptr;
  auto collect = [](void* out, int n, char** values, char**) {
    auto& r = *static_cast<Rows*>(out);
    r.emplace_back();
    for (int i = 0; i < n; ++i) r.back().push_back(values[i] ? values[i] : "NULL");
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return rows;
}

inline std::string scalar(const std::filesystem::path& db_path, const std::string& sql) {
  auto rows = query(db_path, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// The rows of `sql` (no single quotes in it) as the sqlite3 shell prints them, '|' between
// columns; fails the test when the shell does.
inline std::string sqlite3_shell(const std::filesystem::path& db_path, const std::string& sql) {
  int status = 0;
  std::string out = zolt::test::run_command(
      "sqlite3 -bail -separator '|' '" + db_path.string() + "' '" + sql + "'", "", status);
  EXPECT_EQ(status, 0) << sql;
  return out;
}

// The audit trail as (principal id or NULL, event type, actor, detail), oldest first.
inline Rows audit_rows(const std::filesystem::path& db_path) {
  return query(db_path,
               "SELECT ifnull(principal_id, 'NULL'), event_type, actor, detail FROM "
               "zolt_credential_audit ORDER BY id");
}

// A fresh temporary directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zolt-auth-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    db_ = dir_ / "data" / "zolt-broker.sqlite3";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::filesystem::path db_;
};

// A password hash made once per test binary: Argon2id is slow under the sanitizers, so tests that
// need many principals share it. Its password is kSharedPassword.
inline constexpr const char* kSharedPassword = "correct horse battery";
inline const std::string& shared_hash() {
  static const std::string hash = [] {
    auto h = hash_password(kSharedPassword);
    return h.ok() ? h.value() : std::string();
  }();
  return hash;
}

// Inserts a principal row directly; returns its id.
inline std::string insert_principal(const std::filesystem::path& db_path,
                                    const std::string& client_id, const std::string& username,
                                    const std::string& kind = "client", bool enabled = true,
                                    const std::string& hash = shared_hash()) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO zolt_principals(client_id, username, password_hash, "
                     "principal_kind, enabled) VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, client_id.data(), static_cast<int>(client_id.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, username.data(), static_cast<int>(username.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 5, enabled ? 1 : 0);
  if (sqlite3_step(stmt) != SQLITE_DONE) ADD_FAILURE() << "insert: " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  const auto id = sqlite3_last_insert_rowid(db);
  sqlite3_close(db);
  return std::to_string(id);
}

// Runs an awaitable on `io` until it completes and returns its value.
template <typename T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> awaitable) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(awaitable)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace zolt::auth::test
