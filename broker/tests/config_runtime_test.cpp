// The settings page's lookup and save of the running broker's file: the static keys it keeps, the
// database path rule, the audit writer's place in the order, and a saved file as Python's tomllib
// reads it.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/json.h"
#include "config/config.h"
#include "config_fixtures.h"
#include "support/python.h"

namespace zolt::config {
namespace {

using test::kKey;
using test::read_text;
using test::TempDir;
using test::write_text;

// This key, kKey and kOtherKey all differ, so a key saved into the wrong section or left over from
// an earlier save is noticed.
const std::string kManagementKey = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4";
const std::string kOtherKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

// Each test starts with a valid zolt.toml in its own data directory, and stored_ holds the config
// that was written there.
class ConfigRuntimeTest : public ::testing::Test {
 protected:
  // Both static keys are set so that a save can be seen to keep them, and max_connections is 5,
  // not the default 2000, so a stored value can be told from a default one.
  void SetUp() override {
    auto c = BrokerConfig::bootstrap_default(data_);
    ASSERT_TRUE(c.ok());
    c->encryption.static_private_key = kKey;
    c->management.enabled = true;
    c->management.encryption_enabled = true;
    c->management.static_private_key = kManagementKey;
    c->limits.max_connections = 5;
    stored_ = *c;
    ASSERT_TRUE(write_config_file(stored_).ok());
  }
  // The save with an audit writer that records its calls.
  Status save(BrokerConfig submitted, Status audit_result = {}) {
    // db_ stands for the running broker's database; the file to read and replace is the zolt.toml
    // beside it.
    return save_runtime_configuration(
        db_, std::move(submitted), "portal:admin:root",
        [&, audit_result](const std::filesystem::path& path, std::string_view actor) {
          audits_.push_back(path.string() + " " + std::string(actor));
          return audit_result;
        });
  }
  // Reads through load, so a saved file must also pass validation. A gtest ASSERT cannot be used
  // in a function that returns a value, so a failed load is recorded and a default config is
  // returned for the caller's comparison to go on with.
  BrokerConfig file() {
    auto loaded = BrokerConfig::load(data_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().joined();
    return loaded.ok() ? *loaded : BrokerConfig{};
  }

  // Order matters: data_ and db_ are built from dir_, so dir_ must be declared first.
  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::filesystem::path db_ = data_ / "zolt-broker.sqlite3";
  BrokerConfig stored_;
  std::vector<std::string> audits_;
};

// A lookup clears both keys, so the settings page sends them back as null. A save has to read null
// as "keep the stored key"; otherwise changing an unrelated setting would wipe both keys from the
// file.
TEST_F(ConfigRuntimeTest, LookupHidesTheKeysAndASaveOfItKeepsThem) {
  auto looked_up = lookup_runtime_configuration(db_);
  ASSERT_TRUE(looked_up.ok()) << looked_up.error().joined();
  EXPECT_EQ(looked_up->encryption.static_private_key, std::nullopt);
  EXPECT_EQ(looked_up->management.static_private_key, std::nullopt);
  EXPECT_EQ(*looked_up, stored_.redacted());

  // As the settings page sends it back: through the JSON form.
  auto json = looked_up->to_json();
  ASSERT_TRUE(json.ok());
  auto submitted = BrokerConfig::from_json(json->dump());
  ASSERT_TRUE(submitted.ok()) << submitted.error().joined();
  auto status = save(*submitted);
  ASSERT_TRUE(status.ok()) << status.error().joined();
  EXPECT_EQ(file(), stored_);
  // One save makes one audit call, which gets the database path and not that of zolt.toml.
  EXPECT_EQ(audits_, std::vector<std::string>{db_.string() + " portal:admin:root"});

  // The script takes the file's path from standard input. Reading with a second TOML
  // implementation shows that the file is valid TOML and not merely something our own parser
  // accepts.
  const std::string keys = zolt::test::run_python(R"(
import sys, tomllib
with open(sys.stdin.read().strip(), "rb") as f:
    doc = tomllib.load(f)
print(doc["encryption"]["static_private_key"])
print(doc["management"]["static_private_key"])
)",
                                                  (data_ / "zolt.toml").string());
  EXPECT_EQ(keys, kKey + "\n" + kManagementKey + "\n");
}

TEST_F(ConfigRuntimeTest, SubmittedKeysReplaceStoredOnesAndAreValidated) {
  // Only the encryption key is submitted, so the management key, still null here, must come from
  // the stored file: the two are kept or replaced independently.
  BrokerConfig next = stored_.redacted();
  next.encryption.static_private_key = kOtherKey;
  ASSERT_TRUE(save(next).ok());
  EXPECT_EQ(file().encryption.static_private_key, kOtherKey);
  EXPECT_EQ(file().management.static_private_key, kManagementKey);

  const std::string before = read_text(data_ / "zolt.toml");
  // Four base64 characters carry just 3 bytes, so validation refuses the key. That happens before
  // the write and the audit call: the file stays byte for byte the same, and the one recorded
  // audit is from the first save.
  next.encryption.static_private_key = "AAEC";
  auto refused = save(next);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "encryption.static_private_key must decode to exactly 32 bytes");
  EXPECT_EQ(read_text(data_ / "zolt.toml"), before);
  EXPECT_EQ(audits_.size(), 1u);
}

// Both kinds of slash separate components, and repeated slashes, an inner "." and a trailing slash
// do not count. Nothing else is normalised: letter case, a leading slash, a leading "./" and ".."
// all make paths differ, even where the file system would reach the same file.
TEST_F(ConfigRuntimeTest, DatabasePathsCompareByComponents) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"data/zolt-broker.sqlite3", "data/zolt-broker.sqlite3", true},
      {"data/zolt-broker.sqlite3", "data\\zolt-broker.sqlite3", true},
      {"data/zolt-broker.sqlite3", "data//./zolt-broker.sqlite3", true},
      {"data/zolt-broker.sqlite3", "data/zolt-broker.sqlite3/", true},
      {"/srv/data/db", "\\srv\\\\data\\db", true},
      {"data/zolt-broker.sqlite3", "Data/zolt-broker.sqlite3", false},
      {"data/zolt-broker.sqlite3", "/data/zolt-broker.sqlite3", false},
      {"data/zolt-broker.sqlite3", "./data/zolt-broker.sqlite3", false},
      {"data/zolt-broker.sqlite3", "x/../data/zolt-broker.sqlite3", false},
      {"data/zolt-broker.sqlite3", "data/other.sqlite3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_database_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The comparison must not depend on which side is the running store.
    EXPECT_EQ(same_database_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(ConfigRuntimeTest, SavedDatabasePathMustNameTheRunningStore) {
  // Another spelling of the running path passes, and the file keeps the store's own spelling: on
  // this platform the backslash form would name another directory.
  BrokerConfig next = stored_.redacted();
  std::string backslashed = db_.string();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  next.storage.sqlite_path = backslashed;
  auto status = save(next);
  ASSERT_TRUE(status.ok()) << status.error().joined();
  EXPECT_EQ(file().storage.sqlite_path, db_);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "zolt.toml"));

  const std::string before = read_text(data_ / "zolt.toml");
  // The first path is relative and is not resolved against the working directory, so it differs
  // from the absolute db_. The second must be refused before its directory is created.
  for (const std::filesystem::path& other :
       {std::filesystem::path("data/zolt-broker.sqlite3"), dir_.path() / "elsewhere" / "db"}) {
    next.storage.sqlite_path = other;
    auto refused = save(next);
    ASSERT_FALSE(refused.ok()) << other;
    EXPECT_EQ(refused.error().joined(),
              "changing the SQLite data directory requires a broker migration and is not "
              "supported from the portal");
  }
  EXPECT_EQ(read_text(data_ / "zolt.toml"), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
  EXPECT_EQ(audits_.size(), 1u);
}

TEST_F(ConfigRuntimeTest, OmittedSectionsTakeDefaultsNotTheStoredValues) {
  auto json = stored_.to_json();
  ASSERT_TRUE(json.ok());
  // Only the static keys are carried over from the stored file. Dropping "limits" makes from_json
  // fill in defaults, so max_connections goes from the stored 5 to 2000.
  json->erase("limits");
  auto submitted = BrokerConfig::from_json(json->dump());
  ASSERT_TRUE(submitted.ok());
  ASSERT_TRUE(save(*submitted).ok());
  EXPECT_EQ(file().limits, LimitsConfig{});
  auto looked_up = lookup_runtime_configuration(db_);
  ASSERT_TRUE(looked_up.ok());
  EXPECT_EQ(looked_up->limits.max_connections, LimitsConfig{}.max_connections)
      << "a lookup reads the saved file";
}

TEST_F(ConfigRuntimeTest, CurrentFileMustLoad) {
  // The text is edited directly because the file must hold a value that validation refuses. The
  // searched text and its replacement are both 18 characters long.
  const std::string invalid = [&] {
    std::string text = read_text(data_ / "zolt.toml");
    const auto at = text.find("retention_days = 7");
    return text.replace(at, 18, "retention_days = 0");
  }();
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: deleted
    std::string error;
  } cases[] = {
      {"deleted", std::nullopt,
       "read ZOLT configuration " + (data_ / "zolt.toml").string() +
           "; run `zolt-broker bootstrap` first"},
      {"invalid", invalid, "logging.retention_days must be greater than zero"},
  };
  for (const auto& c : cases) {
    if (c.file) {
      write_text(data_ / "zolt.toml", *c.file);
    } else {
      std::filesystem::remove(data_ / "zolt.toml");
    }
    // The submitted config is valid in itself; the save is refused because the current file has to
    // load first, the stored keys being taken from it.
    auto refused = save(stored_);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), c.error) << c.name;
    auto looked_up = lookup_runtime_configuration(db_);
    ASSERT_FALSE(looked_up.ok()) << c.name;
    EXPECT_EQ(looked_up.error().message(), c.error) << c.name;
    // A refused save must neither recreate a deleted file nor, as checked below, repair or alter
    // an invalid one.
    EXPECT_EQ(c.file.has_value(), std::filesystem::exists(data_ / "zolt.toml")) << c.name;
    if (c.file) {
      EXPECT_EQ(read_text(data_ / "zolt.toml"), *c.file) << c.name;
    }
  }
  EXPECT_TRUE(audits_.empty());
}

// The file is written before the audit call, and a failed call does not roll it back. An error
// from a save therefore does not prove that the file is unchanged.
TEST_F(ConfigRuntimeTest, AFailedAuditRowLeavesTheNewFile) {
  BrokerConfig next = stored_.redacted();
  next.limits.max_connections = 77;
  auto status = save(next, Error("attempt to write a readonly database"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().joined(), "attempt to write a readonly database");
  EXPECT_EQ(file().limits.max_connections, 77u);
}

TEST_F(ConfigRuntimeTest, DatabasePathWithoutParent) {
  // std::filesystem gives "/" as the parent of "/", so checking for an empty parent would catch
  // only the first path.
  for (const char* path : {"", "/"}) {
    auto looked_up = lookup_runtime_configuration(path);
    ASSERT_FALSE(looked_up.ok());
    EXPECT_EQ(looked_up.error().joined(), "ZOLT database has no parent directory");
    // The empty audit writer is never reached, because the path is refused first.
    auto saved = save_runtime_configuration(path, stored_, "a", {});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().joined(), "ZOLT database has no parent directory");
  }
}

}  // namespace
}  // namespace zolt::config
