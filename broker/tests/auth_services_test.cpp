// The management service registry on a real SQLite file: every refusal of a save in its order,
// the stored row as the sqlite3 shell reads it, listing, deletion and the login's load.
#include <chrono>
#include <functional>
#include <thread>

#include "auth_test_support.h"

namespace zolt::auth::test {
namespace {

// The members a save insists on and nothing more: a permission, a principal kind and both pattern
// lists. Cases change one member of it, so a refusal can be traced to that member.
Json valid_policy() {
  return {{"permissions", {"principal.list"}},
          {"principalKinds", {"client"}},
          {"clientIdPatterns", {"*"}},
          {"usernamePatterns", {"*"}}};
}

// Leaves out `enabled`, which a save then stores as true. The other members are valid, so callers
// replace only what they test.
Json request(Json policy = valid_policy(), std::string id = "svc") {
  return {{"serviceId", id}, {"ed25519PublicKey", "key"}, {"policy", std::move(policy)}};
}

// An object `levels` objects deep: {"a":{"a":...{}}}.
Json nested(std::size_t levels) {
  // The innermost empty object counts as a level, so the loop starts at 1: `levels` 3 wraps twice
  // and gives {"a":{"a":{}}}.
  Json value = Json::object();
  for (std::size_t i = 1; i < levels; ++i) value = Json{{"a", std::move(value)}};
  return value;
}

class AuthServicesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // database without tables.
    ASSERT_TRUE(initialize_schema(db_).ok());
  }
  // One fixed actor for every save made through the fixture, so the audit expectations can name it
  // literally.
  Status save(const Json& r) { return save_management_service(db_, "portal:admin:root", r); }
  // Reads the table with plain SQL instead of the listing function, so a fault in the listing
  // cannot hide what a save wrote. Values come back as text, hence "0" for a disabled service.
  Rows rows() {
    return query(db_,
                 "SELECT service_id, enabled, ed25519_public_key, policy_json FROM "
                 "zolt_management_services ORDER BY service_id");
  }
  Rows audit() { return audit_rows(db_); }
  // Keeps two outcomes apart: a store error records a test failure, while an unknown id is a
  // successful load that yields nullopt. Callers may therefore compare with nullopt to mean "no
  // such service".
  std::optional<ManagementService> load(const std::string& id) {
    auto loaded = load_management_service(db_, id);
    EXPECT_TRUE(loaded.ok()) << loaded.error().joined();
    return loaded.ok() ? *loaded : std::nullopt;
  }
};

TEST_F(AuthServicesTest, SaveRefusals) {
  // Takes the request by value, so a case edits its own copy and cannot affect the next one.
  auto with = [](Json r, const char* key, Json value) {
    r[key] = std::move(value);
    return r;
  };
  auto policy_with = [](const char* key, Json value) {
    Json p = valid_policy();
    p[key] = std::move(value);
    return request(p);
  };
  Json no_policy = request();
  no_policy.erase("policy");
  // The 129-character ID is one over the limit, and U+3000 counts as blank like a space or tab. A
  // permission list of just 7 counts as empty, since non-strings are ignored. "Principal.List" and
  // "Shared" show that names are case-sensitive and that one bad entry spoils a list with a good
  // one. The too-deep policy also lacks permissions, yet reports invalid JSON, so depth is checked
  // before permissions.
  const struct {
    Json request;
    const char* error;
  } cases[] = {
      {Json::array(), "service ID and Ed25519 public key are required"},
      {request(valid_policy(), std::string(129, 's')),
       "service ID and Ed25519 public key are required"},
      {request(valid_policy(), " \t\u3000"), "service ID and Ed25519 public key are required"},
      {with(request(), "serviceId", 7), "service ID and Ed25519 public key are required"},
      {with(request(), "ed25519PublicKey", "  "), "service ID and Ed25519 public key are required"},
      {no_policy, "at least one management permission is required"},
      {request(Json::array({1})), "at least one management permission is required"},
      {policy_with("permissions", Json::array({7})),
       "at least one management permission is required"},
      {policy_with("permissions", {"principal.list", "Principal.List"}),
       "service policy contains an unsupported management permission"},
      {policy_with("principalKinds", Json::array()), "at least one principal kind is required"},
      {policy_with("clientIdPatterns", "*"),
       "at least one client ID and username pattern is required"},
      {policy_with("usernamePatterns", Json::array()),
       "at least one client ID and username pattern is required"},
      {policy_with("allowedDeliveryModes", {"broadcast", "Shared"}),
       "service policy contains an unsupported delivery mode"},
      {policy_with("allowedDeliveryModes", {"shared"}),
       "shared delivery requires at least one allowed shared group"},
      {request(nested(kMaxJsonDepth + 1)), "invalid service JSON"},
  };
  for (const auto& c : cases) {
    auto status = save(c.request);
    // Fatal, because the next line reads error(), which a successful status does not have to
    // offer.
    ASSERT_FALSE(status.ok()) << c.request.dump();
    EXPECT_EQ(status.error().joined(), c.error) << c.request.dump();
  }
  // Checked once after the loop: a row or audit entry left by any of the refused saves would still
  // be here.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(AuthServicesTest, SaveAcceptsAndStoresSortedCompactPolicy) {
  Json policy = valid_policy();
  // The 7 is tolerated beside valid names: it stays in the stored text but is dropped from the
  // permissions that load returns.
  policy["permissions"] = {"principal.list", 7, "principal.provision"};
  policy["allowedDeliveryModes"] = {"broadcast"};
  // An unknown member is kept, and its keys are given out of order at two depths to show that
  // sorting reaches nested objects: "a" before "b", then "x" before "y".
  policy["zExtra"] = {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}};
  // The raw ID has 131 characters, 2 spaces, 128 letters and a newline. It is accepted, so the
  // limit of 128 applies after trimming.
  Json r = request(policy, "  " + std::string(128, 's') + "\n");
  // Only the ends are trimmed; the inner space must survive as "key text".
  r["ed25519PublicKey"] = " key text ";
  r["enabled"] = "false";  // not a boolean: enabled
  ASSERT_TRUE(save(r).ok());

  // The shell prints columns separated by "|" and ends the row with a newline, so this compares
  // the exact stored bytes, including key order and the absence of spaces.
  const std::string shell =
      sqlite3_shell(db_,
                    "SELECT service_id, enabled, ed25519_public_key, policy_json FROM "
                    "zolt_management_services");
  EXPECT_EQ(shell, std::string(128, 's') +
                       "|1|key text|{\"allowedDeliveryModes\":[\"broadcast\"],\"clientIdPatterns\":"
                       "[\"*\"],\"permissions\":[\"principal.list\",7,\"principal.provision\"],"
                       "\"principalKinds\":[\"client\"],\"usernamePatterns\":[\"*\"],\"zExtra\":{"
                       "\"a\":{\"x\":null,\"y\":true},\"b\":1}}\n");

  auto loaded = load(std::string(128, 's'));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->enabled);
  EXPECT_EQ(loaded->ed25519_public_key, "key text");
  EXPECT_EQ(loaded->policy.permissions,
            (std::vector<std::string>{"principal.list", "principal.provision"}));
  EXPECT_EQ(loaded->policy.allowed_delivery_modes, std::vector<std::string>{"broadcast"});
  EXPECT_TRUE(loaded->policy.allowed_share_groups.empty());
  // Save and delete trim the ID, load does not, so a login must present it exactly as stored.
  EXPECT_EQ(load("  " + std::string(128, 's')), std::nullopt) << "load does not trim";

  // Other accepted shapes: no enabled member, no delivery modes at all, shared with a group.
  Json shared = valid_policy();
  shared["allowedDeliveryModes"] = {"shared", "broadcast"};
  shared["allowedShareGroups"] = {"workers"};
  // Both policies are saved under the same ID, so the second replaces the first and the load below
  // sees the shared group.
  for (const Json& p : {valid_policy(), shared}) {
    auto saved = save(request(p, "other"));
    EXPECT_TRUE(saved.ok()) << p.dump() << saved.error().joined();
  }
  EXPECT_EQ(load("other")->policy.allowed_share_groups, std::vector<std::string>{"workers"});
}

TEST_F(AuthServicesTest, SavingTwiceReplacesTheRowAndAuditsBoth) {
  ASSERT_TRUE(save(request()).ok());
  Json second = request();
  second["enabled"] = false;
  second["ed25519PublicKey"] = "key2";
  ASSERT_TRUE(save(second).ok());
  // Still one row, with the new key and flag. The policy text must equal dump() byte for byte.
  EXPECT_EQ(rows(), (Rows{{"svc", "0", "key2", valid_policy().dump()}}));
  // The first column is NULL because a service is not a principal. Replacing a service logs the
  // same event as creating it.
  EXPECT_EQ(audit(), (Rows{{"NULL", "management_service_saved", "portal:admin:root", "svc"},
                           {"NULL", "management_service_saved", "portal:admin:root", "svc"}}));
  EXPECT_FALSE(load("svc")->enabled);
}

TEST_F(AuthServicesTest, ListingAndDamagedPolicies) {
  auto empty = list_management_services(db_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Json::array());
  ASSERT_TRUE(save(request(valid_policy(), "b")).ok());
  // Balanced brackets, so the text is well-formed JSON and only its depth, one over the limit, can
  // make it unreadable.
  const std::string deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // Plain SQL bypasses the checks of a save. Row a holds JSON cut off in the middle, c is nested
  // too deeply, and d parses but is an array instead of an object.
  query(db_,
        "INSERT INTO zolt_management_services(service_id, enabled, ed25519_public_key, "
        "policy_json) VALUES('a', 1, 'k', '{\"permissions\":[\"principal.list\"'), "
        "('c', 0, 'k', '" +
            deep + "'), ('d', 1, 'k', '[1]')");
  auto listed = list_management_services(db_);
  ASSERT_TRUE(listed.ok()) << listed.error().joined();
  // A damaged row must not fail the whole listing. Policies that cannot be parsed show as {},
  // while [1] parses and is shown as it is. Rows come in ID order although b was inserted first.
  EXPECT_EQ(*listed, Json::parse(R"([
    {"ed25519PublicKey":"k","enabled":true,"policy":{},"serviceId":"a"},
    {"ed25519PublicKey":"key","enabled":true,"policy":)" +
                                 valid_policy().dump() +
                                 R"(,"serviceId":"b"},
    {"ed25519PublicKey":"k","enabled":false,"policy":{},"serviceId":"c"},
    {"ed25519PublicKey":"k","enabled":true,"policy":[1],"serviceId":"d"}])"));
  // Load is stricter than the listing: the array in d also becomes a default policy, because it
  // has no members to read. The service itself is still found.
  for (const char* id : {"a", "c", "d"}) {
    auto service = load(id);
    ASSERT_TRUE(service) << id;
    EXPECT_EQ(service->policy, ManagementServicePolicy{}) << id;
  }
  EXPECT_EQ(load("missing"), std::nullopt);
}

TEST_F(AuthServicesTest, Delete) {
  ASSERT_TRUE(save(request()).ok());
  // Taken after the save, so the comparison below shows that refused deletes add no audit entry.
  const auto saved_audit = audit();
  for (const char* blank : {"", " \t\n"}) {
    auto status = delete_management_service(db_, "portal:admin:root", blank);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().joined(), "service ID is required");
  }
  // An unknown ID is an error here, whereas load reports it as an empty result.
  auto missing = delete_management_service(db_, "portal:admin:root", "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().joined(), "allowed service was not found");
  EXPECT_EQ(audit(), saved_audit);

  // The ID is trimmed before the lookup, and the audit entry records the trimmed form.
  ASSERT_TRUE(delete_management_service(db_, "portal:admin:root", "  svc \n").ok());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(audit().back(), (std::vector<std::string>{"NULL", "management_service_deleted",
                                                      "portal:admin:root", "svc"}));
}

// A commit of another connection while one of these writes is under way makes it wait, not fail
// with "database is locked" because the snapshot it read went stale.
TEST_F(AuthServicesTest, WritesWaitForAConcurrentWriter) {
  insert_principal(db_, "admin", "root", "administrator");
  // Saved up front so that the third write has a service to delete.
  ASSERT_TRUE(save(request(valid_policy(), "gone")).ok());
  const std::pair<const char*, std::function<Status()>> writes[] = {
      {"password change",
       [&] {
         return change_administrator_password(db_, "a", "admin", "root", kSharedPassword,
                                              "a new password", "token");
       }},
      {"service save", [&] { return save(request()); }},
      {"service delete", [&] { return delete_management_service(db_, "a", "gone"); }},
  };
  for (const auto& [name, write] : writes) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT. The random() key
    // differs between rounds, so the three inserts do not collide.
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO zolt_portal_settings(key, value) "
                           "VALUES(random(), 'v');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Written by the thread and read only after join(), which orders the two accesses.
    Status status;
    std::thread writer([&] { status = write(); });
    // Gives the write time to run into the held lock. Without the pause the commit could come
    // first and the wait would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    writer.join();
    sqlite3_close(other);
    EXPECT_TRUE(status.ok()) << name << ": " << status.error().joined();
  }
  // Only "svc" is left, since "gone" was deleted.
  EXPECT_EQ(rows().size(), 1u);
  // Four entries: the save of "gone" during setup, then one for each of the three writes.
  EXPECT_EQ(audit().size(), 4u);
}

}  // namespace
}  // namespace zolt::auth::test
