// The database file: fresh schema, reruns, migrations, refused versions, the start-up check and
// the single-instance lock, on real SQLite files and with outside tools (sqlite3, flock).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "auth_test_support.h"
#include "support/python.h"

namespace zolt::auth::test {
namespace {

// Covers the functions that create, upgrade and check the schema, and the lock file beside the
// database. Tests of other versions start from a current schema and rewrite only its version row,
// so a "version 1" database here has the tables of version 3. Both initialize_schema and
// verify_schema refuse versions they don't know, but only the first may build a database from
// nothing; the second upgrades versions 1 and 2 in place. The lock test takes turns with the flock
// tool, which shows that the lock also holds between processes.
class AuthSchemaTest : public TempDirTest {
 protected:
  std::string version() {
    return scalar(db_, "SELECT value FROM zolt_metadata WHERE key = 'schema_version'");
  }
  void set_version(const std::string& v) {
    query(db_, "UPDATE zolt_metadata SET value = '" + v + "' WHERE key = 'schema_version'");
  }
  // The SQL sits between double quotes on a shell command line, so it must not contain a double
  // quote, a dollar sign or a backquote. A failing command is reported, and its output is still
  // returned.
  std::string shell(const std::string& sql) {
    int status = 0;
    auto out = zolt::test::run_command("sqlite3 '" + db_.string() + "' \"" + sql + "\"", "", status);
    EXPECT_EQ(status, 0) << sql;
    return out;
  }
};

TEST_F(AuthSchemaTest, FreshSchemaHasEveryTableIndexVersionAndWal) {
  ASSERT_TRUE(initialize_schema(db_).ok());
  EXPECT_EQ(version(), "3");
  EXPECT_EQ(scalar(db_, "PRAGMA journal_mode"), "wal");
  // Read back by the sqlite3 shell, which we did not write.
  EXPECT_EQ(shell("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "zolt_acls\nzolt_credential_audit\nzolt_management_services\nzolt_metadata\n"
            "zolt_portal_sessions\nzolt_portal_settings\nzolt_principals\n"
            "zolt_subscription_grants\n");
  // The name pattern leaves out the indexes SQLite makes by itself for keys, whose names begin
  // with sqlite_autoindex.
  EXPECT_EQ(shell("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                  "ORDER BY name"),
            "idx_zolt_acls_principal\nidx_zolt_principals_login\n"
            "idx_zolt_subscription_grants_principal\n");
  // The two checks report success differently: integrity_check prints "ok", while
  // foreign_key_check prints one row for each violation and so nothing at all here.
  EXPECT_EQ(shell("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(shell("PRAGMA foreign_key_check"), "");

  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, which holds the
  // password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rerun changes nothing.
  const auto schema_before = shell(".schema");
  ASSERT_TRUE(initialize_schema(db_).ok());
  EXPECT_EQ(shell(".schema"), schema_before);
  // The rerun must not add a second version row.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_metadata"), "1");
  EXPECT_TRUE(verify_schema(db_).ok());
}

TEST_F(AuthSchemaTest, DatabaseRefusesGrantsThatBreakTheModeRule) {
  ASSERT_TRUE(initialize_schema(db_).ok());
  const auto id = insert_principal(db_, "c", "u", "client", true, "x");
  // The rule has three parts: a broadcast grant has no share group, a shared grant needs a
  // non-empty one, and the mode is matched with case. The rows go in through the sqlite3 shell, so
  // the refusal has to come from the table's own constraints and not from checks in the broker.
  for (const char* values : {"'broadcast', 'g'", "'shared', ''", "'Shared', 'g'"}) {
    int status = 0;
    zolt::test::run_command("sqlite3 '" + db_.string() +
                                "' \"INSERT INTO zolt_subscription_grants(principal_id, "
                                "topic_filter, delivery_mode, share_group) VALUES(" +
                                id + ", 'a', " + values + ")\" 2>/dev/null",
                            "", status);
    EXPECT_NE(status, 0) << values;
  }
}

TEST_F(AuthSchemaTest, VersionOneGainsBroadcastGrantsForSubscribeAcls) {
  ASSERT_TRUE(initialize_schema(db_).ok());
  const auto id = insert_principal(db_, "c", "u", "client", true, "x");
  // Only the two subscribe rows may lead to grants; the publish row for 'p' must not.
  query(db_, "INSERT INTO zolt_acls(principal_id, action, topic_filter) VALUES(" + id +
                 ", 'subscribe', 'a/#'), (" + id + ", 'subscribe', 'b'), (" + id +
                 ", 'publish', 'p')");
  // One grant exists already and must not be duplicated.
  query(db_, "INSERT INTO zolt_subscription_grants(principal_id, topic_filter, delivery_mode) "
             "VALUES(" + id + ", 'b', 'broadcast')");
  set_version("1");

  testing::internal::CaptureStderr();
  // Checking is enough to run the migration; initialize_schema is not called again after the
  // version was lowered.
  ASSERT_TRUE(verify_schema(db_).ok());
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "warning: migrated ZOLT schema v1 subscription ACLs to broadcast delivery grants; "
            "configure explicit shared grants for worker principals before production traffic\n");
  EXPECT_EQ(version(), "3");
  // The grant for 'a/#' is new and the one for 'b' was there before. A duplicate of 'b' or a grant
  // for 'p' would show as a third row.
  EXPECT_EQ(query(db_, "SELECT topic_filter, delivery_mode, share_group FROM "
                       "zolt_subscription_grants ORDER BY topic_filter"),
            (Rows{{"a/#", "broadcast", ""}, {"b", "broadcast", ""}}));
}

TEST_F(AuthSchemaTest, VersionTwoOnlyRaisesTheVersion) {
  ASSERT_TRUE(initialize_schema(db_).ok());
  insert_principal(db_, "c", "u", "client", true, "x");
  set_version("2");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(verify_schema(db_).ok());
  // The warning belongs to the conversion of ACLs, which a version 2 database does not go through.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(version(), "3");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_subscription_grants"), "0");
}

TEST_F(AuthSchemaTest, UnknownVersionsAreRefusedByBothChecks) {
  // The version is compared as text, not as a number: "03" and "3 " are refused although both
  // could be read as 3.
  for (const char* v : {"4", "03", "", "3 "}) {
    ASSERT_TRUE(initialize_schema(db_).ok());
    set_version(v);
    const std::string expected = std::string("unsupported ZOLT SQLite schema version ") + v;
    auto verified = verify_schema(db_);
    ASSERT_FALSE(verified.ok()) << v;
    EXPECT_EQ(verified.error().message(), expected);
    auto initialized = initialize_schema(db_);
    ASSERT_FALSE(initialized.ok()) << v;
    EXPECT_EQ(initialized.error().message(), expected);
    // Without this, initialize_schema at the top of the next pass would refuse the version that
    // this pass left behind.
    set_version("3");
  }
}

TEST_F(AuthSchemaTest, VerifyRefusesUninitialisedDatabasesAndCreatesNothing) {
  const std::string message =
      "ZOLT SQLite database is not initialized; run `zolt-broker bootstrap` first";
  auto missing = verify_schema(db_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), message);
  // The check is on the parent directory, so neither it nor a database file inside it can have
  // been left behind.
  EXPECT_FALSE(std::filesystem::exists(db_.parent_path()));

  std::filesystem::create_directories(db_.parent_path());
  query(db_, "CREATE TABLE other(x)");  // a database without the metadata table
  auto foreign = verify_schema(db_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), message);

  query(db_, "CREATE TABLE zolt_metadata(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
  // The table is there but has no version row, which counts as not initialised and not as an
  // unknown version.
  auto no_row = verify_schema(db_);
  ASSERT_FALSE(no_row.ok());
  EXPECT_EQ(no_row.error().message(), message);
  // None of the refused checks may fill in the tables that are missing.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'zolt_principals'"), "0");
}

TEST_F(AuthSchemaTest, UnopenableDatabaseNamesThePath) {
  std::filesystem::create_directories(db_);  // a directory where the file should be
  auto verified = verify_schema(db_);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(), "open ZOLT SQLite database " + db_.string() +
                                            "; run `zolt-broker bootstrap` first");
  // The outer message says what to run; the SQLite failure stays beneath it in the chain.
  EXPECT_THAT(verified.error().chain(), ::testing::Contains("open SQLite database " + db_.string()));
}

TEST_F(AuthSchemaTest, LockIsExclusiveInThisProcessAndAgainstOthers) {
  auto first = acquire_instance_lock(db_);  // also creates the missing directory
  ASSERT_TRUE(first.ok()) << first.error().joined();
  const auto lock_path = db_.string() + ".lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string owns = "ZOLT Broker owns " + db_.string() +
                           "; use the authenticated management listener while it is running";
  // A second attempt in the same process must fail as well. An fcntl record lock belongs to the
  // process and would be granted again, whereas a flock lock belongs to the open file, so a second
  // open conflicts with the first.
  auto second = acquire_instance_lock(db_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), owns);
  EXPECT_EQ(second.error().causes().size(), 1u);

  int status = 0;
  // With -n the tool gives up at once instead of waiting, so its exit status tells whether the
  // lock was free.
  zolt::test::run_command("flock -n -x '" + lock_path + "' true", "", status);
  EXPECT_NE(status, 0) << "another process took a held lock";

  first.value().release();
  zolt::test::run_command("flock -n -x '" + lock_path + "' true", "", status);
  EXPECT_EQ(status, 0);
  // The result is a temporary, so the lock it takes is dropped at the end of the statement and the
  // flock process below can get it.
  EXPECT_TRUE(acquire_instance_lock(db_).ok());

  // Held by util-linux flock in another process: refused at once, taken again once it exits.
  pid_t pid = 0;
  {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, ended below
    posix_spawnattr_setpgroup(&attr, 0);
    // The argument array needs pointers to mutable characters, hence a copy of the path, which has
    // to live until the spawn call returns.
    std::string path_arg = lock_path;
    char* argv[] = {const_cast<char*>("flock"), const_cast<char*>("-x"),
                    const_cast<char*>("-o"), path_arg.data(),
                    const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "flock", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
  }
  bool refused = false;
  // Up to 500 tries, 10 ms apart, give flock about five seconds to start. A try that succeeds must
  // be released, or this test would itself keep flock waiting.
  for (int i = 0; i < 500 && !refused; ++i) {
    auto attempt = acquire_instance_lock(db_);
    if (attempt.ok()) {
      attempt.value().release();  // flock has not started yet
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    refused = true;
    EXPECT_EQ(attempt.error().message(), owns);
  }
  ::kill(-pid, SIGTERM);
  // The wait collects the ended flock process, so the tries below begin only after it has gone.
  // Its status is not checked, as a signal is meant to end it.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(refused) << "flock never took the lock";
  // The signal reaches the whole group, but the group's other member (sleep) may still be
  // exiting when waitpid returns for flock: allow the kernel a moment to drop the lock.
  bool retaken = false;
  // At most 200 tries, 10 ms apart: about two seconds.
  for (int i = 0; i < 200 && !retaken; ++i) {
    retaken = acquire_instance_lock(db_).ok();
    if (!retaken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(retaken) << "the lock stayed held after its holder ended";
}

}  // namespace
}  // namespace zolt::auth::test
