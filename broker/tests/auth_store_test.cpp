// Authentication, grant selection, principal administration and the operator commands on a real
// SQLite file, reading back what the store wrote with plain SQL.
#include <chrono>
#include <thread>

#include "auth_test_support.h"

namespace zolt::auth::test {
namespace {

using ::testing::ElementsAre;

class AuthStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(initialize_schema(db_).ok());
  }
  // Inserts the rule directly, without the checks of the store. The values are pasted into the SQL
  // text, so they must not contain a single quote; `id` goes in unquoted as a number.
  void add_acl(const std::string& id, const std::string& action, const std::string& filter) {
    query(db_, "INSERT INTO zolt_acls(principal_id, action, topic_filter) VALUES(" + id + ", '" +
                   action + "', '" + filter + "')");
  }
  // Does not check for a matching subscribe ACL, which update_principal demands, so tests add that
  // ACL themselves. A broadcast grant takes an empty group.
  void add_grant(const std::string& id, const std::string& filter, const std::string& mode,
                 const std::string& group) {
    query(db_, "INSERT INTO zolt_subscription_grants(principal_id, topic_filter, delivery_mode, "
               "share_group) VALUES(" + id + ", '" + filter + "', '" + mode + "', '" + group + "')");
  }
  Rows audit() { return audit_rows(db_); }
  // Everything a failed operation must leave untouched.
  std::string snapshot() {
    // Flattens the tables into one string, a "|" after each value and a newline after each row, so
    // two states compare with a single ==. It covers the audit table and the password hash, so a
    // refused operation that merely logged something would show up too.
    std::string out;
    for (const char* sql :
         {"SELECT id, client_id, username, password_hash, principal_kind, enabled, "
          "ifnull(max_payload_bytes, 'NULL') FROM zolt_principals ORDER BY id",
          "SELECT principal_id, action, topic_filter FROM zolt_acls ORDER BY id",
          "SELECT principal_id, topic_filter, delivery_mode, share_group FROM "
          "zolt_subscription_grants ORDER BY id",
          "SELECT * FROM zolt_credential_audit ORDER BY id", "SELECT * FROM zolt_portal_sessions"}) {
      for (const auto& row : query(db_, sql)) {
        for (const auto& v : row) out += v + "|";
        out += "\n";
      }
    }
    return out;
  }
};

TEST_F(AuthStoreTest, AuthenticationOutcomes) {
  // The rules below go in out of order, "b/#" before "a/1" and shared before broadcast, so the
  // sorted lists expected later cannot come from insertion order.
  const auto id = insert_principal(db_, "client-1", "alice");
  insert_principal(db_, "client-2", "bob", "client", /*enabled=*/false);
  // The stored hash has a format the password check cannot use. That must end as a failed login,
  // not as a store error.
  insert_principal(db_, "client-3", "carol", "client", true, "$2b$12$notargon2");
  add_acl(id, "publish", "b/#");
  add_acl(id, "publish", "a/1");
  add_acl(id, "subscribe", "s/#");
  add_grant(id, "s/#", "shared", "w");
  add_grant(id, "s/#", "broadcast", "");
  query(db_, "UPDATE zolt_principals SET max_payload_bytes = 512 WHERE id = " + id);

  // Identity is matched exactly: a capital letter or a leading space in the client ID is enough to
  // miss. The disabled principal is refused even with the shared password.
  const struct {
    const char* client_id;
    const char* username;
    const char* password;
    bool authenticates;
  } cases[] = {
      {"client-1", "alice", kSharedPassword, true},
      {"client-1", "alice", "correct horse battery ", false},
      {"Client-1", "alice", kSharedPassword, false},
      {" client-1", "alice", kSharedPassword, false},
      {"client-1", "nobody", kSharedPassword, false},
      {"client-2", "bob", kSharedPassword, false},    // disabled
      {"client-3", "carol", kSharedPassword, false},  // unusable hash
  };
  for (const auto& c : cases) {
    auto result = authenticate_principal(db_, c.client_id, c.username, c.password);
    // A refused login is a successful call that returns a null pointer. Errors are kept for
    // failures of the store, so this must hold for the refused cases as well.
    ASSERT_TRUE(result.ok()) << result.error().joined();
    EXPECT_EQ(result.value() != nullptr, c.authenticates) << c.client_id << "/" << c.username;
  }

  auto p = authenticate_principal(db_, "client-1", "alice", kSharedPassword).value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->principal_kind, "client");
  EXPECT_EQ(p->max_payload_bytes, 512u);
  // Sorted by filter, not in the order of insertion.
  EXPECT_THAT(p->publish_filters, ElementsAre("a/1", "b/#"));
  EXPECT_THAT(p->subscribe_filters, ElementsAre("s/#"));
  // Both grants have the same filter, so the delivery mode decides: "broadcast" sorts before
  // "shared".
  EXPECT_EQ(p->delivery_grants, (std::vector<DeliveryGrant>{{"s/#", "broadcast", ""},
                                                            {"s/#", "shared", "w"}}));

  // Reload needs no password; a disabled or deleted principal is gone.
  auto reloaded = reload_principal(db_, "client-1", "alice");
  ASSERT_TRUE(reloaded.ok());
  // Fatal, because the pointer is dereferenced on the next line.
  ASSERT_NE(reloaded.value(), nullptr);
  EXPECT_EQ(reloaded.value()->publish_filters, p->publish_filters);
  // Disabled gives the same null result as deleted, so a caller cannot tell the two apart.
  EXPECT_EQ(reload_principal(db_, "client-2", "bob").value(), nullptr);
  query(db_, "DELETE FROM zolt_principals WHERE id = " + id);
  EXPECT_EQ(reload_principal(db_, "client-1", "alice").value(), nullptr);
}

TEST_F(AuthStoreTest, PrincipalWithoutRulesAndStoreFailures) {
  insert_principal(db_, "c", "u");
  auto p = authenticate_principal(db_, "c", "u", kSharedPassword);
  ASSERT_TRUE(p.ok() && p.value());
  // Missing rules mean empty lists, not an error: the principal may sign in but has no filters.
  EXPECT_TRUE(p.value()->publish_filters.empty() && p.value()->subscribe_filters.empty() &&
              p.value()->delivery_grants.empty());
  // A NULL column becomes an empty optional, which keeps "no limit stored" distinct from a limit
  // of 0.
  EXPECT_FALSE(p.value()->max_payload_bytes.has_value());

  // A negative limit has no unsigned value. Both paths must report it as an error instead of
  // wrapping it to a huge number or treating it as no limit.
  query(db_, "UPDATE zolt_principals SET max_payload_bytes = -1");
  EXPECT_FALSE(authenticate_principal(db_, "c", "u", kSharedPassword).ok());
  EXPECT_FALSE(reload_principal(db_, "c", "u").ok());
  // SQLite cannot open a directory as a database. The failure must surface as an error, since a
  // null principal would look like a wrong password.
  EXPECT_FALSE(authenticate_principal(dir_, "c", "u", kSharedPassword).ok());  // a directory
}

TEST(AuthGrants, FindDeliveryGrant) {
  AuthorizedPrincipal p;
  // The order of this list matters, because the search returns the first grant that fits. The
  // group "x" is granted on "sensors/a" only.
  p.delivery_grants = {{"#", "shared", "other"},
                       {"sensors/#", "broadcast", ""},
                       {"sensors/#", "shared", "w"},
                       {"sensors/a", "shared", "x"}};
  // An empty group asks for broadcast, so "other" finds nothing: the "#" grant that covers it is
  // shared. "sensors/a/#" fits because "sensors/#" covers everything under it. "sensors" alone
  // does not fit, so "#" here needs at least one further level, and "sensorsX/a" shows that whole
  // levels are compared, not text prefixes. Groups are case-sensitive: "W" is not "w".
  const struct {
    const char* filter;
    const char* group;
    std::optional<DeliveryGrant> expected;
  } cases[] = {
      {"sensors/a", "", DeliveryGrant{"sensors/#", "broadcast", ""}},
      {"sensors/+", "", DeliveryGrant{"sensors/#", "broadcast", ""}},
      {"sensors/a/#", "", DeliveryGrant{"sensors/#", "broadcast", ""}},
      {"sensors", "", std::nullopt},
      {"sensorsX/a", "", std::nullopt},
      {"sensors/a", "w", DeliveryGrant{"sensors/#", "shared", "w"}},
      {"sensors/a", "x", DeliveryGrant{"sensors/a", "shared", "x"}},
      {"sensors/b", "x", std::nullopt},
      {"anything/at/all", "other", DeliveryGrant{"#", "shared", "other"}},
      {"sensors/a", "W", std::nullopt},
      {"other", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_delivery_grant(p, c.filter, c.group), c.expected) << c.filter << " " << c.group;
  }
  // The first grant in list order wins.
  p.delivery_grants = {{"#", "broadcast", ""}, {"sensors/#", "broadcast", ""}};
  // "#" is returned although "sensors/#" is the closer match, so the order of the grants decides,
  // not how specific they are.
  EXPECT_EQ(find_delivery_grant(p, "sensors/a", "")->topic_filter, "#");
  EXPECT_EQ(find_delivery_grant(AuthorizedPrincipal{}, "a", ""), std::nullopt);
}

TEST_F(AuthStoreTest, ListingOrderAndContent) {
  EXPECT_TRUE(list_principals(db_).value().empty());
  // Inserted as z, a, b and listed as a, b, z, so the result does not follow row order.
  const auto bob = insert_principal(db_, "z", "bob");
  insert_principal(db_, "a", "alice", "administrator", false);
  insert_principal(db_, "b", "bob");
  add_acl(bob, "subscribe", "s");
  add_acl(bob, "publish", "p");
  add_grant(bob, "s", "broadcast", "");
  auto listed = list_principals(db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 3u);
  // Disabled principals are listed too. The four empty braces are the payload limit, publish
  // filters, subscribe filters and grants.
  EXPECT_EQ(listed.value()[0], (PrincipalRecord{"a", "alice", "administrator", false, {}, {}, {}, {}}));
  EXPECT_EQ(listed.value()[1].client_id, "b");
  EXPECT_EQ(listed.value()[2], (PrincipalRecord{"z", "bob", "client", true, {}, {"p"}, {"s"},
                                                {{"s", "broadcast", ""}}}));
}

TEST_F(AuthStoreTest, UpdateReplacesRulesAndAudits) {
  const auto id = insert_principal(db_, "c", "u");
  add_acl(id, "publish", "old");
  // "a" is given twice on purpose. It is stored once, while the audit entry counts the filters as
  // they were passed in.
  PrincipalUpdate update{"c", "u", "worker", false, 1024, {"a", "a"}, {"s/#", "t"},
                         {{"s/#", "shared", "w"}}};
  ASSERT_TRUE(update_principal(db_, "portal:c:admin", update).ok());
  auto listed = list_principals(db_).value();
  // The old publish filter is gone: an update replaces the rules instead of adding to them.
  EXPECT_EQ(listed[0], (PrincipalRecord{"c", "u", "worker", false, 1024, {"a"}, {"s/#", "t"},
                                        {{"s/#", "shared", "w"}}}));
  EXPECT_EQ(scalar(db_, "SELECT enabled FROM zolt_principals"), "0");
  // publish_acls=2 counts both copies of "a", although only one row exists.
  EXPECT_EQ(audit(), (Rows{{id, "principal_updated", "portal:c:admin",
                            "enabled=false,publish_acls=2,subscribe_acls=2,subscription_grants=1"}}));
}

TEST_F(AuthStoreTest, FailedUpdatesChangeNothing) {
  const auto id = insert_principal(db_, "c", "u");
  add_acl(id, "subscribe", "s");
  add_grant(id, "s", "broadcast", "");
  // The principal starts with an ACL and a grant, so an update that cleared the old rules and then
  // failed without a rollback would change this text.
  const auto before = snapshot();
  // The first grant names "s" while the new ACLs hold only "t". Duplicate grants, unlike duplicate
  // filters, are not merged and fail on the table's UNIQUE constraint, so the change must be
  // undone from inside the transaction. 1 << 63 is 9223372036854775808, one more than the largest
  // signed 64-bit integer SQLite can store.
  const struct {
    PrincipalUpdate update;
    std::string error;
  } cases[] = {
      {{"c", "u", "client", true, {}, {}, {"t"}, {{"s", "broadcast", ""}}},
       "subscription grant must reference a subscribe ACL"},
      {{"c", "u", "client", true, {}, {"new"}, {"s"}, {{"s", "broadcast", ""}, {"s", "broadcast", ""}}},
       "UNIQUE constraint failed: zolt_subscription_grants.principal_id, "
       "zolt_subscription_grants.topic_filter, zolt_subscription_grants.delivery_mode, "
       "zolt_subscription_grants.share_group"},
      {{"c", "u", "client", true, std::uint64_t{1} << 63, {"new"}, {}, {}},
       "convert max_payload_bytes 9223372036854775808 to a signed 64-bit integer: out of range"},
      {{"c", "nobody", "client", true, {}, {}, {}, {}}, "ZOLT principal not found"},
      {{"c", "u", "", true, {}, {}, {}, {}}, "principal_kind must be 1-64 characters"},
  };
  for (const auto& c : cases) {
    auto status = update_principal(db_, "actor", c.update);
    ASSERT_FALSE(status.ok()) << c.error;
    EXPECT_EQ(status.error().message(), c.error);
    // Compared inside the loop, so a leftover change is reported against the case that caused it.
    EXPECT_EQ(snapshot(), before) << c.error;
  }
}

// Another connection that commits while a change is under way must make the change wait, not fail
// with "database is locked" because its read snapshot went stale.
TEST_F(AuthStoreTest, ChangesWaitForAConcurrentWriterInsteadOfFailing) {
  insert_principal(db_, "c", "u");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  // Takes the write lock immediately and leaves the insert uncommitted, so the update on the other
  // connection cannot write until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO zolt_portal_settings(key, value) "
                                "VALUES('k', 'v');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  Status status;
  std::thread change([&] {
    status = update_principal(db_, "actor", {"c", "u", "client", true, {}, {"p"}, {}, {}});
  });
  // Time for the update to reach the lock. If it started only after the commit, the test would
  // still pass but would not exercise the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // Must come before `status` is read, since the thread writes it.
  change.join();
  sqlite3_close(other);
  EXPECT_TRUE(status.ok()) << status.error().joined();
  // The update took effect after the wait, rather than returning success without writing.
  EXPECT_EQ(scalar(db_, "SELECT topic_filter FROM zolt_acls"), "p");
}

TEST_F(AuthStoreTest, ProvisionCreatesOrResetsAPrincipal) {
  // A provision carries no enabled flag; a successful one leaves the principal enabled.
  PrincipalProvision provision{"c", "u", "first password", "client", {}, {"p"}, {"s"}, {}};
  ASSERT_TRUE(provision_principal(db_, "svc", provision).ok());
  const auto id = scalar(db_, "SELECT id FROM zolt_principals");
  EXPECT_EQ(audit(), (Rows{{id, "principal_provisioned", "svc",
                            "publish_acls=1,subscribe_acls=1,subscription_grants=0"}}));

  // Disabled here so that the record expected below shows a second provision enabling it again.
  query(db_, "UPDATE zolt_principals SET enabled = 0");
  const auto old_hash = scalar(db_, "SELECT password_hash FROM zolt_principals");
  // Changes the password, kind, limit and rules together, so anything left from the first
  // provision would show in the comparison.
  provision = {"c", "u", "second password", "worker", 99, {}, {"s2"}, {{"s2", "shared", "g"}}};
  ASSERT_TRUE(provision_principal(db_, "svc", provision).ok());
  // The row is updated in place. Deleting and inserting it again would cut its audit entries
  // loose, because a deletion sets their principal to NULL.
  EXPECT_EQ(scalar(db_, "SELECT id FROM zolt_principals"), id);
  EXPECT_NE(scalar(db_, "SELECT password_hash FROM zolt_principals"), old_hash);
  EXPECT_EQ(list_principals(db_).value()[0],
            (PrincipalRecord{"c", "u", "worker", true, 99, {}, {"s2"}, {{"s2", "shared", "g"}}}));
  // A repeat has its own event name, so the trail tells a reset from a first creation.
  EXPECT_EQ(audit().back(), (std::vector<std::string>{id, "principal_reprovisioned", "svc",
                                                      "publish_acls=0,subscribe_acls=1,"
                                                      "subscription_grants=1"}));
  EXPECT_NE(authenticate_principal(db_, "c", "u", "second password").value(), nullptr);

  // A missing database is created first; invalid input stops before the hash.
  const auto fresh = dir_ / "new" / "db.sqlite3";
  // The parent directory "new" does not exist either and is made along with the schema. The
  // members left out of the braces fall back to their defaults, here no limit and no rules.
  ASSERT_TRUE(provision_principal(fresh, "svc", {"n", "u", "a long password", "client"}).ok());
  EXPECT_EQ(scalar(fresh, "SELECT count(*) FROM zolt_principals"), "1");
  auto short_password = provision_principal(db_, "svc", {"n", "u", "short", "client"});
  EXPECT_EQ(short_password.error().message(), "password must be at least 12 characters");
}

TEST_F(AuthStoreTest, DeleteCascadesAndKeepsTheAuditTrail) {
  const auto id = insert_principal(db_, "c", "u");
  add_acl(id, "subscribe", "s");
  add_grant(id, "s", "broadcast", "");
  // Sets neither actor nor detail, so the column defaults, "broker-cli" and an empty text, appear
  // in the expected rows below.
  query(db_, "INSERT INTO zolt_credential_audit(principal_id, event_type) VALUES(" + id +
                 ", 'principal_created')");
  ASSERT_TRUE(delete_principal(db_, "c", "u", "portal:a:b").ok());
  // The ACL and the grant go with the principal; only the audit rows outlive it.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_acls"), "0");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_subscription_grants"), "0");
  // Both entries lose the principal ID, including the one written before the deletion. The "c:u"
  // detail is what still says who was deleted.
  EXPECT_EQ(audit(), (Rows{{"NULL", "principal_created", "broker-cli", ""},
                           {"NULL", "principal_deleted", "portal:a:b", "c:u"}}));

  auto missing = delete_principal(db_, "c", "u", "portal:a:b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "ZOLT principal not found");
  // The failed second delete adds no entry, so the count stays at two.
  EXPECT_EQ(audit().size(), 2u);
}

TEST_F(AuthStoreTest, CreatePrincipalAndGrantAcl) {
  // A path SetUp did not prepare, so create_principal has to make the directory and the schema
  // itself.
  const auto fresh = dir_ / "boot" / "zolt-broker.sqlite3";
  ASSERT_TRUE(create_principal(fresh, "admin", "root", "a long password", "administrator", {}).ok());
  // Unlike provision_principal, creating an existing principal is refused instead of resetting its
  // password.
  auto again = create_principal(fresh, "admin", "root", "another password", "administrator", {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "ZOLT principal already exists for client_id and username");
  EXPECT_EQ(scalar(fresh, "SELECT count(*) FROM zolt_principals"), "1");
  // The password is checked before the disk is touched; otherwise the refused call would leave an
  // empty "none" directory behind.
  auto short_pw = create_principal(dir_ / "none" / "db", "a", "b", "short", "client", {});
  EXPECT_EQ(short_pw.error().message(), "password must be at least 12 characters");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));

  ASSERT_TRUE(grant_acl(fresh, "admin", "root", "publish", "#").ok());
  ASSERT_TRUE(grant_acl(fresh, "admin", "root", "subscribe", "#").ok());
  // A deliberate repeat. It succeeds but adds no ACL, grant or audit entry, as the three queries
  // below show.
  ASSERT_TRUE(grant_acl(fresh, "admin", "root", "subscribe", "#").ok());
  const auto id = scalar(fresh, "SELECT id FROM zolt_principals");
  EXPECT_EQ(query(fresh, "SELECT action, topic_filter FROM zolt_acls ORDER BY id"),
            (Rows{{"publish", "#"}, {"subscribe", "#"}}));
  // Granting subscribe also adds a broadcast grant for the same filter; granting publish adds
  // none. Hence one row after the three calls.
  EXPECT_EQ(query(fresh, "SELECT topic_filter, delivery_mode, share_group FROM "
                         "zolt_subscription_grants"),
            (Rows{{"#", "broadcast", ""}}));
  // Three entries for four successful calls: the creation and two grants, with nothing for the
  // repeat.
  EXPECT_EQ(query(fresh, "SELECT principal_id, event_type, actor, detail FROM "
                         "zolt_credential_audit ORDER BY id"),
            (Rows{{id, "principal_created", "broker-cli", "admin:root"},
                  {id, "acl_granted", "broker-cli", "publish:#"},
                  {id, "acl_granted", "broker-cli", "subscribe:#"}}));

  // A grant that already exists (from an update) is kept single when its ACL arrives.
  query(fresh, "INSERT INTO zolt_subscription_grants(principal_id, topic_filter, delivery_mode) "
               "VALUES(" + id + ", 'x/#', 'broadcast')");
  // The ACL is new but its broadcast grant is already there, so adding the grant must tolerate the
  // duplicate instead of failing on the UNIQUE constraint.
  ASSERT_TRUE(grant_acl(fresh, "admin", "root", "subscribe", "x/#").ok());
  EXPECT_EQ(scalar(fresh, "SELECT count(*) FROM zolt_subscription_grants WHERE topic_filter = 'x/#'"),
            "1");

  // The action is case-sensitive, and a filter with an empty level, as in "a//b", is invalid.
  const struct {
    const char* client_id;
    const char* action;
    const char* filter;
    const char* error;
  } refused[] = {
      {"admin", "Publish", "#", "ACL action must be publish or subscribe"},
      {"admin", "publish", "a//b", "invalid ZOLT topic filter"},
      {"nobody", "publish", "#", "ZOLT principal not found"},
  };
  for (const auto& r : refused) {
    auto status = grant_acl(fresh, r.client_id, "root", r.action, r.filter);
    ASSERT_FALSE(status.ok()) << r.error;
    EXPECT_EQ(status.error().message(), r.error);
  }
}

TEST_F(AuthStoreTest, RecoverAdministratorPassword) {
  // Disabled on purpose, to show further down that recovery changes the password without enabling
  // the account.
  const auto admin = insert_principal(db_, "admin", "root", "administrator", /*enabled=*/false);
  insert_principal(db_, "c", "u", "client");
  // One session belongs to the administrator and one to somebody else, so the later count shows
  // whose sessions a recovery ends.
  query(db_, "INSERT INTO zolt_portal_sessions(token_hash, client_id, username, csrf_token, "
             "expires_at) VALUES('t1', 'admin', 'root', 'x', 1), ('t2', 'other', 'adm', 'y', 2)");
  const auto before = snapshot();
  // "11 bytes!!!" is one character short of the minimum of 12. A directory is reported as a
  // missing database, just like a path that does not exist.
  const struct {
    std::filesystem::path path;
    const char* client_id;
    const char* password;
    std::string error;
  } refused[] = {
      {db_, "c", "a long password", "the selected principal is not an administrator"},
      {db_, "nobody", "a long password", "administrator principal not found"},
      {db_, "admin", "11 bytes!!!", "password must be at least 12 characters"},
      {dir_, "admin", "a long password",
       "ZOLT SQLite database " + dir_.string() + " does not exist; run `zolt-broker bootstrap` first"},
      {dir_ / "missing", "admin", "a long password",
       "ZOLT SQLite database " + (dir_ / "missing").string() +
           " does not exist; run `zolt-broker bootstrap` first"},
  };
  for (const auto& r : refused) {
    // The client principal is named "u". With "root" the lookup would find nobody, and the check
    // for the administrator kind would not be reached.
    const std::string username = std::string(r.client_id) == "c" ? "u" : "root";
    auto status = recover_administrator_password(r.path, r.client_id, username, r.password);
    ASSERT_FALSE(status.ok()) << r.error;
    EXPECT_EQ(status.error().message(), r.error);
    // Reads `db_` even when the case used another path, so it also shows that a wrong path does
    // not fall back to the real database.
    EXPECT_EQ(snapshot(), before);
  }
  // Recovery refuses a missing database, whereas creating and provisioning a principal make one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  ASSERT_TRUE(recover_administrator_password(db_, "admin", "root", "new admin password").ok());
  // Both sessions are gone, including that of the other user, so a recovery signs everybody out of
  // the portal.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM zolt_portal_sessions"), "0");
  // Still disabled: recovery does not switch the account back on.
  EXPECT_EQ(scalar(db_, "SELECT enabled FROM zolt_principals WHERE id = " + admin), "0");
  EXPECT_EQ(audit(), (Rows{{admin, "administrator_password_recovered", "local-recovery",
                            "admin:root"}}));
  // Needed before the login check, because a disabled principal is refused whatever its password.
  query(db_, "UPDATE zolt_principals SET enabled = 1 WHERE id = " + admin);
  EXPECT_NE(authenticate_principal(db_, "admin", "root", "new admin password").value(), nullptr);
}

}  // namespace
}  // namespace zolt::auth::test
