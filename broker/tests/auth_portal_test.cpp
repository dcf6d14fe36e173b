// Portal sessions, administrator sign-in, password change and the audit listing on a real SQLite
// file; the sqlite3 shell and Python's hashlib check what the store wrote.
#include <ctime>
#include <regex>

#include "auth_test_support.h"
#include "support/python.h"

namespace zolt::auth::test {
namespace {

// Calls the store's portal functions directly, with no credential service in between, on a
// database that gets its schema and one enabled administrator, admin/root, before each test.
// Sessions are made through sign_in and read back through lookup, while raw SQL moves an expiry or
// alters a principal, so no test has to wait for a session to run out. What a call leaves behind
// is judged twice: by what the store's own functions then return, and by the rows that plain SQL
// finds in the tables.
class AuthPortalTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(initialize_schema(db_).ok());
    admin_ = insert_principal(db_, "admin", "root", "administrator");
  }
  // A store error is reported as a test failure before it becomes nullopt, so a test that expects
  // nullopt still fails when the lookup itself broke.
  std::optional<PortalSession> lookup(const std::string& token) {
    auto found = lookup_portal_session(db_, token);
    EXPECT_TRUE(found.ok()) << found.error().joined();
    return found.ok() ? *found : std::nullopt;
  }
  // The CSRF value is built from the token, "t" giving "csrf-t". A failed ASSERT here ends only
  // this helper; the calling test is marked as failed but runs on.
  void sign_in(const std::string& client, const std::string& user, const std::string& token) {
    auto status = create_portal_session(db_, client, user, token, "csrf-" + token);
    ASSERT_TRUE(status.ok()) << status.error().joined();
  }
  // Finds the row by its hash, because the table holds no raw token. The time is in Unix seconds,
  // the unit unixepoch() returns. A token without a row updates nothing and raises no error.
  void set_expiry(const std::string& token, std::int64_t unix_seconds) {
    query(db_, "UPDATE zolt_portal_sessions SET expires_at = " + std::to_string(unix_seconds) +
                   " WHERE token_hash = '" + portal_token_hash(token) + "'");
  }
  Rows audit() { return audit_rows(db_); }
  // Row id of admin/root as text, ready to be compared with the first column of an audit row.
  std::string admin_;
};

TEST_F(AuthPortalTest, SessionRowHoldsOnlyTheTokenHash) {
  const std::string token = "browser-secret-token";
  sign_in("admin", "root", token);
  // The shell's default output joins columns with '|' and ends each row with a newline; the
  // pattern below relies on both.
  const std::string rows = sqlite3_shell(
      db_,
      "SELECT token_hash, client_id, username, csrf_token, expires_at - unixepoch() FROM "
      "zolt_portal_sessions");
  std::smatch m;
  // The token goes into the pattern unescaped, which works because its letters and hyphens are
  // literal outside brackets. regex_match has to cover the whole output, so a second session row
  // would fail it too.
  ASSERT_TRUE(std::regex_match(
      rows, m, std::regex("([0-9a-f]{64})\\|admin\\|root\\|csrf-" + token + "\\|(\\d+)\n")))
      << rows;
  // The token does occur once, inside the CSRF value. Five is the length of "csrf-", so its first
  // occurrence must be that one; a raw copy in any earlier column would be found at a smaller
  // position.
  EXPECT_EQ(rows.find(token), rows.find("csrf-" + token) + 5) << "the token reached the database";
  // SQL works out the remaining life a moment after the insert, so two seconds are allowed for
  // clock ticks and for starting the shell.
  EXPECT_NEAR(std::stol(m[2]), kPortalSessionSeconds, 2);
  // The label and its zero byte, then the token, as another SHA-256 implementation computes it.
  const std::string expected = zolt::test::run_python(
      "import hashlib, sys\n"
      "print(hashlib.sha256(b'ZOLT portal session v1\\0' + sys.stdin.buffer.read()).hexdigest())\n",
      token);
  EXPECT_EQ(m[1].str() + "\n", expected);
  EXPECT_EQ(portal_token_hash(token), m[1].str());

  auto session = lookup(token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->client_id, "admin");
  EXPECT_EQ(session->username, "root");
  EXPECT_EQ(session->csrf_token, "csrf-" + token);
  EXPECT_EQ(lookup(token), session) << "a lookup moved the session";
  EXPECT_EQ(lookup(token + "x"), std::nullopt);
  // A lookup hashes whatever it is given, so the stored value would be hashed again and match no
  // row.
  EXPECT_EQ(lookup(portal_token_hash(token)), std::nullopt) << "the stored hash is no token";
}

TEST_F(AuthPortalTest, AcceptedThroughItsExpirySecond) {
  sign_in("admin", "root", "t");
  // The SQL clock may tick between setting and reading; only a read in the same second counts.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    const std::time_t before = std::time(nullptr);
    set_expiry("t", before);
    const bool found = lookup("t").has_value();
    // If before was 1000 and the clock now reads 1001, the lookup may have run in either second.
    // The result is dropped and the next attempt sets a new expiry.
    if (std::time(nullptr) != before) continue;
    EXPECT_TRUE(found) << "refused at its expiry second";
    checked = true;
  }
  // Without this, five dropped attempts would pass with nothing checked.
  EXPECT_TRUE(checked);
  // One second in the past stays expired however the clock ticks, so this half needs no retry.
  set_expiry("t", std::time(nullptr) - 1);
  EXPECT_EQ(lookup("t"), std::nullopt);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_portal_sessions"), "1")
      << "a lookup deleted the row";
}

// The sweep is not limited to the administrator who signs in: root's sign-in also removes the
// expired row of "other" but keeps that administrator's live one.
TEST_F(AuthPortalTest, AnySignInSweepsExpiredSessions) {
  insert_principal(db_, "admin2", "other", "administrator");
  sign_in("admin", "root", "old");
  sign_in("admin2", "other", "old-other");
  sign_in("admin2", "other", "live");
  set_expiry("old", std::time(nullptr) - 10);
  set_expiry("old-other", std::time(nullptr) - 1);
  sign_in("admin", "root", "new");
  // Of the four rows the two expired ones are gone, which leaves "new" for admin and "live" for
  // admin2.
  EXPECT_EQ(query(db_, "SELECT client_id FROM zolt_portal_sessions ORDER BY client_id"),
            (Rows{{"admin"}, {"admin2"}}));
  EXPECT_TRUE(lookup("live"));
  EXPECT_TRUE(lookup("new"));
}

TEST_F(AuthPortalTest, SignOutTwiceSucceeds) {
  sign_in("admin", "root", "t");
  // The second pass finds no row to delete, and that has to count as success.
  for (int i = 0; i < 2; ++i) {
    auto status = delete_portal_session(db_, "t");
    EXPECT_TRUE(status.ok()) << status.error().joined();
  }
  EXPECT_EQ(lookup("t"), std::nullopt);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_portal_sessions"), "0");
}

// The session is found only while its administrator stays an enabled "administrator".
TEST_F(AuthPortalTest, SessionEndsWithItsAdministrator) {
  // The first case changes nothing and shows that the session is found to begin with. The third
  // differs only in a capital letter, so the kind is compared with case.
  const struct {
    const char* change;
    bool found;
  } cases[] = {
      {"UPDATE zolt_principals SET enabled = 1", true},
      {"UPDATE zolt_principals SET enabled = 0", false},
      {"UPDATE zolt_principals SET principal_kind = 'Administrator'", false},
      {"UPDATE zolt_principals SET principal_kind = 'client'", false},
      {"DELETE FROM zolt_principals", false},
  };
  for (const auto& c : cases) {
    // The session row of the previous case outlives this delete, yet the count below stays 1,
    // because signing in again with "t" leaves a single row.
    query(db_, "DELETE FROM zolt_principals");
    admin_ = insert_principal(db_, "admin", "root", "administrator");
    sign_in("admin", "root", "t");
    query(db_, c.change);
    EXPECT_EQ(lookup("t").has_value(), c.found) << c.change;
    // The row is still there in every case, so it is the lookup's check of the principal that
    // refuses, not a removed session.
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_portal_sessions"), "1") << c.change;
  }
}

// Refused credentials, even against a stored hash that cannot be parsed, are an ok result holding
// false; an error is kept for a store that cannot be opened. A caller has to test both the result
// and its value.
TEST_F(AuthPortalTest, AdministratorLogin) {
  // All but "broken" have the right password, so each refusal comes from the one property in which
  // the principal differs from root.
  insert_principal(db_, "admin", "off", "administrator", /*enabled=*/false);
  insert_principal(db_, "admin", "capital", "Administrator");
  insert_principal(db_, "admin", "client", "client");
  insert_principal(db_, "admin", "broken", "administrator", true, "not a PHC string");
  // The name " root" shows that a leading space is not trimmed away before matching.
  const struct {
    const char* username;
    const char* password;
    bool ok;
  } cases[] = {
      {"root", kSharedPassword, true},    {"root", "wrong password!", false},
      {" root", kSharedPassword, false},  {"nobody", kSharedPassword, false},
      {"off", kSharedPassword, false},    {"capital", kSharedPassword, false},
      {"client", kSharedPassword, false}, {"broken", kSharedPassword, false},
  };
  for (const auto& c : cases) {
    auto ok = verify_administrator_login(db_, "admin", c.username, c.password);
    ASSERT_TRUE(ok.ok()) << c.username << ": " << ok.error().joined();
    EXPECT_EQ(*ok, c.ok) << c.username;
  }
  // SQLite can create a missing file but not missing directories, so this open has to fail.
  auto missing = verify_administrator_login(dir_ / "no-dir" / "x" / "db", "admin", "root", "p");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open SQLite database "));
}

TEST_F(AuthPortalTest, PasswordChange) {
  insert_principal(db_, "admin", "off", "administrator", /*enabled=*/false);
  insert_principal(db_, "admin", "client", "client");
  insert_principal(db_, "admin", "second", "administrator");
  sign_in("admin", "root", "kept");
  sign_in("admin", "root", "elsewhere");
  sign_in("admin", "second", "another administrator's");
  const auto rows_before = query(db_, "SELECT password_hash, updated_at FROM zolt_principals");
  // The errors show the order of the checks. The first case has both a wrong current password and
  // a new one of 11 bytes, and the length error wins. An unknown name has its own message, while a
  // disabled principal or one of another kind gets the same text as a wrong password.
  const struct {
    const char* username;
    const char* current;
    const char* next;
    const char* error;
  } refused[] = {
      {"root", "wrong password!", "11 bytes!!!", "password must be at least 12 characters"},
      {"", kSharedPassword, "a new password", "username must be 1-128 characters"},
      {"nobody", kSharedPassword, "a new password", "administrator principal not found"},
      {"root", "wrong password!", "a new password", "current administrator password is incorrect"},
      {"off", kSharedPassword, "a new password", "current administrator password is incorrect"},
      {"client", kSharedPassword, "a new password", "current administrator password is incorrect"},
  };
  for (const auto& r : refused) {
    auto status = change_administrator_password(db_, "portal:admin:root", "admin", r.username,
                                                r.current, r.next, "kept");
    ASSERT_FALSE(status.ok()) << r.error;
    EXPECT_EQ(status.error().joined(), r.error);
  }
  EXPECT_EQ(query(db_, "SELECT password_hash, updated_at FROM zolt_principals"), rows_before);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(lookup("elsewhere")) << "a refused change ends no session";

  // The last argument is the raw token of the session to keep, not its hash.
  auto changed = change_administrator_password(db_, "portal:admin:root", "admin", "root",
                                               kSharedPassword, "a new password", "kept");
  ASSERT_TRUE(changed.ok()) << changed.error().joined();
  EXPECT_EQ(audit(), (Rows{{admin_, "portal_password_changed", "portal:admin:root", ""}}));
  EXPECT_TRUE(*verify_administrator_login(db_, "admin", "root", "a new password"));
  EXPECT_FALSE(*verify_administrator_login(db_, "admin", "root", kSharedPassword));
  // The administrator's other sessions end with the old password; the caller's own is left to
  // its caller, and other administrators keep theirs.
  EXPECT_TRUE(lookup("kept"));
  EXPECT_EQ(lookup("elsewhere"), std::nullopt);
  // A lookup would also find nothing if the row had merely expired, so the count proves that it
  // was deleted.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_portal_sessions WHERE token_hash = '" +
                            portal_token_hash("elsewhere") + "'"),
            "0");
  EXPECT_TRUE(lookup("another administrator's"));
}

TEST_F(AuthPortalTest, AuditListingIsTheNewestHundred) {
  auto empty = list_credential_audit(db_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Json::array());
  // Makes e1 to e105. The listing stops at 100 and starts with the newest, so index 0 is e105,
  // index 99 is e6, and e1 to e5 drop out.
  query(db_,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
        "INSERT INTO zolt_credential_audit(principal_id, event_type, actor, detail) "
        "SELECT NULL, 'e' || i, 'a', 'd' || i FROM n");
  // The byte FF cannot occur in UTF-8. The listing has to replace it with U+FFFD, which is EF BF
  // BD in UTF-8, and must not fail as a whole over one bad row.
  query(db_, "UPDATE zolt_credential_audit SET detail = CAST(X'FF' AS TEXT) WHERE id = 105");
  auto listed = list_credential_audit(db_);
  ASSERT_TRUE(listed.ok()) << listed.error().joined();
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ((*listed)[0]["eventType"], "e105");
  EXPECT_EQ((*listed)[0]["detail"], "\xEF\xBF\xBD") << "stored bytes that are not UTF-8";
  EXPECT_EQ((*listed)[99]["eventType"], "e6");
  EXPECT_THAT((*listed)[1]["createdAt"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // Index 1 is e104, which the update above did not touch. The pattern must match the whole text,
  // so it also fixes the members and their order; the principal id is not among them.
  auto text = write_compact_json((*listed)[1]);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text,
              ::testing::MatchesRegex(
                  R"(\{"actor":"a","createdAt":"[^"]+","detail":"d104","eventType":"e104"\})"));
}

// Recovery ends every portal session, those of other administrators included.
TEST_F(AuthPortalTest, RecoveryEndsEverySession) {
  insert_principal(db_, "admin2", "other", "administrator");
  sign_in("admin", "root", "a");
  sign_in("admin2", "other", "b");
  // Both sessions must be found first, or the checks after the recovery would prove nothing.
  ASSERT_TRUE(lookup("a") && lookup("b"));
  ASSERT_TRUE(recover_administrator_password(db_, "admin", "root", "a recovered password").ok());
  EXPECT_EQ(lookup("a"), std::nullopt);
  EXPECT_EQ(lookup("b"), std::nullopt);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_portal_sessions"), "0");
}

}  // namespace
}  // namespace zolt::auth::test
