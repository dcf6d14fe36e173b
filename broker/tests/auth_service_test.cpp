// The credential service: construction with the lock and the schema check, the authentication
// cache (hits, expiry, cached failures, capacity, clearing) under an injected clock, revision
// counters, and the revocation race driven through the store-read hook.
#include <atomic>
#include <limits>

#include "auth_test_support.h"
#include "common/blocking_pool.h"
#include "config/config.h"

namespace zolt::auth::test {
namespace {

using namespace std::chrono_literals;

// Drives the credential service's coroutines to completion one at a time on io_, with a
// BlockingPool handed in for the store work. Tests change the database directly, behind the
// service, so an answer that disagrees with the file must have come from the cache. Time moves
// only through advance, which makes expiry exact. Emptying the cache and raising a revision
// counter are separate effects: changes to a principal do both, an administrator's password change
// only the first. A service holds the instance lock, so it and its copies must be gone before
// another can start on the same database.
class AuthServiceTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(initialize_schema(db_).ok());
    alice_ = insert_principal(db_, "c", "alice");
  }

  CredentialServiceOptions options(std::uint64_t seconds = 30, std::uint64_t entries = 16) {
    CredentialServiceOptions o;
    o.sqlite_path = db_;
    o.auth_cache_seconds = seconds;
    o.auth_cache_entries = entries;
    // The clock holds its own share of now_, so it stays valid for as long as a service keeps it,
    // and a later advance reaches services that already exist.
    o.clock = [now = now_] { return std::chrono::steady_clock::time_point(now->load()); };
    return o;
  }
  // Keeps the error for tests that expect the start to fail; service() is for those that need a
  // running one.
  Result<CredentialService> create(CredentialServiceOptions o) {
    return run_awaitable(io_, CredentialService::create(std::move(o), pool_));
  }
  CredentialService service(CredentialServiceOptions o) {
    auto s = create(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().joined();
    return std::move(s).value();
  }
  // The default password is the one insert_principal stores, so the short form is the valid
  // sign-in. A null principal is the only sign of refusal: even a store failure gives no error
  // here.
  Authentication auth(const CredentialService& s, std::string client, std::string user,
                      std::string password = kSharedPassword) {
    return run_awaitable(io_,
                         s.authenticate(std::move(client), std::move(user), std::move(password)));
  }
  // Reading and writing the time are two separate steps, which is enough because only the test's
  // own thread moves it.
  void advance(std::chrono::steady_clock::duration d) { now_->store(now_->load() + d); }

  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  // One time for every service made through options(), so a single advance moves them all.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(1000h);
  std::string alice_;
};

TEST_F(AuthServiceTest, ConstructionHoldsTheLockAndReleasesItOnFailure) {
  {
    auto first = service(options());
    auto second = create(options());
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().message(), ::testing::StartsWith("ZOLT Broker owns "));
    auto copy = first;  // copies share the lock; it goes with the last one
  }
  // Both holders, first and its copy, ended with the scope above; with either alive this start
  // would be refused.
  EXPECT_TRUE(create(options()).ok());

  query(db_, "UPDATE zolt_metadata SET value = '9'");
  auto refused = create(options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported ZOLT SQLite schema version 9");
  // Takes the lock directly, without a service, because version 9 would make any new service fail
  // whether the lock was free or not.
  EXPECT_TRUE(acquire_instance_lock(db_).ok()) << "a failed start left the lock behind";

  auto o = options();
  o.sqlite_path = dir_ / "never" / "created.sqlite3";
  auto missing = create(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "ZOLT SQLite database is not initialized; run `zolt-broker bootstrap` first");
}

TEST_F(AuthServiceTest, CacheAnswersRepeatsUntilItsTimeToLive) {
  auto s = service(options(30));
  auto first = auth(s, "c", "alice");
  ASSERT_NE(first.principal, nullptr);
  // Counters start at 1. The result carries the shared counter and the value seen for it, and a
  // later difference between the two tells the holder that the principal changed.
  EXPECT_EQ(first.seen_revision, 1u);
  EXPECT_EQ(first.revision->load(), 1u);

  // A change that does not go through the service is not seen within the time-to-live.
  query(db_, "DELETE FROM zolt_principals");
  advance(29s);
  auto hit = auth(s, "c", "alice");
  // These compare pointers: a hit hands out the same principal and the same counter, not equal
  // copies.
  EXPECT_EQ(hit.principal, first.principal);
  EXPECT_EQ(hit.revision, first.revision);
  // The entry answers at 29 s but no longer at exactly 30 s, so it lives only while less than its
  // full time has passed.
  advance(1s);
  EXPECT_EQ(auth(s, "c", "alice").principal, nullptr);
}

TEST_F(AuthServiceTest, FailuresAreCachedToo) {
  auto s = service(options(0));  // 0 means one second
  EXPECT_EQ(auth(s, "c", "alice", "not the password").principal, nullptr);
  // Make the wrong password right behind the cache's back: the cached failure still answers.
  const auto other = hash_password("not the password");
  ASSERT_TRUE(other.ok());
  query(db_, "UPDATE zolt_principals SET password_hash = '" + other.value() + "'");
  // With a lifetime of one second the failure still answers at 999 ms. At 1000 ms the store is
  // read again and the new hash accepts the password.
  advance(999ms);
  EXPECT_EQ(auth(s, "c", "alice", "not the password").principal, nullptr);
  advance(1ms);
  EXPECT_NE(auth(s, "c", "alice", "not the password").principal, nullptr);
}

TEST_F(AuthServiceTest, StoreFailureIsACachedFailedAuthentication) {
  auto s = service(options(5));
  const auto aside = dir_ / "aside.sqlite3";
  std::filesystem::rename(db_, aside);
  std::filesystem::create_directories(db_);  // the store cannot open a directory
  EXPECT_EQ(auth(s, "c", "alice").principal, nullptr);
  std::filesystem::remove(db_);
  std::filesystem::rename(aside, db_);
  // The database is back in place, so this refusal can only come from the cache. After a short
  // outage the same client, user and password stay refused until the entry expires.
  EXPECT_EQ(auth(s, "c", "alice").principal, nullptr);  // still the cached failure
  advance(5s);
  EXPECT_NE(auth(s, "c", "alice").principal, nullptr);
}

TEST_F(AuthServiceTest, CapacityEvictsOneEntryPerInsertion) {
  auto s = service(options(30, 1));
  EXPECT_EQ(auth(s, "c", "alice", "wrong password 1").principal, nullptr);
  EXPECT_EQ(s.auth_cache_size(), 1u);
  // The password is part of what identifies an entry: the same user with another password misses
  // the cached failure and goes to the store. With room for one entry, the success then pushes the
  // failure out.
  ASSERT_NE(auth(s, "c", "alice").principal, nullptr);
  EXPECT_EQ(s.auth_cache_size(), 1u);
  // The newest entry is the one kept: it still answers with the row gone.
  query(db_, "DELETE FROM zolt_principals");
  EXPECT_NE(auth(s, "c", "alice").principal, nullptr);
}

TEST_F(AuthServiceTest, ExpiredEntriesArePurgedAtInsertion) {
  auto s = service(options(10));
  auth(s, "c", "alice", "wrong password 1");
  auth(s, "c", "alice", "wrong password 2");
  EXPECT_EQ(s.auth_cache_size(), 2u);
  advance(10s);
  // Both earlier entries are exactly 10 s old and so expired. The insertion drops them and adds
  // its own, which gives a size of 1 and not 3, although the capacity of 16 was never reached.
  auth(s, "c", "alice", "wrong password 3");
  EXPECT_EQ(s.auth_cache_size(), 1u);
}

TEST_F(AuthServiceTest, HugeTimeToLiveSaturates) {
  // Converted to a signed 64-bit count this maximum would become -1 second, an expiry before the
  // insertion. The limit has to stop at the end of the clock's range instead, so the entry still
  // answers after a hundred years.
  auto s = service(options(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_NE(auth(s, "c", "alice").principal, nullptr);
  query(db_, "DELETE FROM zolt_principals");
  advance(24h * 365 * 100);
  EXPECT_NE(auth(s, "c", "alice").principal, nullptr) << "the expiry wrapped into the past";
}

TEST_F(AuthServiceTest, RevisionCounters) {
  auto s = service(options());
  s.bump_policy_revision("c", "alice");  // nothing to bump yet, and nothing created
  auto a = s.policy_revision("c", "alice");
  // Had the bump above created a counter, this would read 2.
  EXPECT_EQ(a->load(), 1u);
  EXPECT_EQ(s.policy_revision("c", "alice"), a);
  // Both pairs join to "abc". A key made by plain concatenation would give them one counter, and a
  // change to one principal would then reach the sessions of the other.
  EXPECT_NE(s.policy_revision("a", "bc"), s.policy_revision("ab", "c"));
  s.bump_policy_revision("c", "alice");
  EXPECT_EQ(a->load(), 2u);
}

TEST_F(AuthServiceTest, ChangesClearTheCacheAndBumpTheRevision) {
  auto s = service(options());
  auto first = auth(s, "c", "alice");
  ASSERT_NE(first.principal, nullptr);
  auth(s, "c", "alice", "wrong password");
  ASSERT_EQ(s.auth_cache_size(), 2u);

  // A failed change leaves both alone.
  auto failed = run_awaitable(io_, s.delete_principal("portal:x:y", "c", "nobody"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "ZOLT principal not found");
  EXPECT_EQ(s.auth_cache_size(), 2u);
  EXPECT_EQ(first.revision->load(), 1u);

  PrincipalUpdate update{"c", "alice", "client", true, 10, {"p"}, {}, {}};
  ASSERT_TRUE(run_awaitable(io_, s.update_principal(update, "portal:x:y")).ok());
  EXPECT_EQ(s.auth_cache_size(), 0u);
  // This is the counter handed out at the first sign-in, moved from 1 to 2. Whoever holds it sees
  // the change without asking the service.
  EXPECT_EQ(first.revision->load(), 2u);
  auto reloaded = run_awaitable(io_, s.reload_principal("c", "alice"));
  ASSERT_TRUE(reloaded.ok() && reloaded.value());
  // The limit just written comes back, so a reload reads the store and does not return the
  // principal from the first sign-in.
  EXPECT_EQ(reloaded.value()->max_payload_bytes, 10u);

  // Puts an entry into the emptied cache; otherwise the size of 0 after the provision would prove
  // nothing.
  auth(s, "c", "alice", "wrong password");
  PrincipalProvision provision{"c", "alice", "a new password", "client", {}, {}, {}, {}};
  ASSERT_TRUE(run_awaitable(io_, s.provision_principal(provision, "svc")).ok());
  EXPECT_EQ(s.auth_cache_size(), 0u);
  EXPECT_EQ(first.revision->load(), 3u);

  ASSERT_TRUE(run_awaitable(io_, s.delete_principal("svc", "c", "alice")).ok());
  EXPECT_EQ(first.revision->load(), 4u);
  // Reloading a deleted principal is a success that holds null, not an error. The counter outlives
  // the row, so holders can still notice the deletion.
  EXPECT_EQ(run_awaitable(io_, s.reload_principal("c", "alice")).value(), nullptr);
  auto listed = run_awaitable(io_, s.list_principals());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value().empty());
}

// An Auth that read the store just before a delete committed must neither cache its stale
// success nor hand out a revision value that hides the change from the session.
TEST_F(AuthServiceTest, RevocationRacingAnAuthenticationIsNotLost) {
  // A bump does nothing when no counter exists yet. On a first authentication the revocation is
  // therefore seen only if the counter was made before the store was read; the second round covers
  // a counter left by an earlier sign-in.
  for (bool known_before : {false, true}) {
    SCOPED_TRACE(known_before ? "counter existed" : "first authentication");
    query(db_, "DELETE FROM zolt_principals");
    insert_principal(db_, "c", "alice");
    auto o = options();
    // The hook is made before the service it has to call, so it captures this pointer by reference
    // and finds it filled in by the time a read happens.
    CredentialService* handle = nullptr;
    int reads = 0;
    o.after_store_read = [&] {
      // Only the read that brings the count to 1 runs the delete. Later reads must pass, because a
      // second delete would find no principal and fail the assertion.
      if (++reads != 1) return;
      // What the delete facade does, landing between this read and the cache insertion.
      ASSERT_TRUE(delete_principal(db_, "c", "alice", "portal:x:y").ok());
      handle->clear_auth_cache();
      handle->bump_policy_revision("c", "alice");
    };
    auto s = service(std::move(o));
    handle = &s;
    if (known_before) {
      s.policy_revision("c", "alice");
      // The next read raises the count to 2 and skips the delete. Setting it back to 0 below arms
      // the hook for the raced sign-in.
      reads = 1;  // let the first read through
      ASSERT_NE(auth(s, "c", "alice").principal, nullptr);
      // With the entry still cached, the raced sign-in would be answered without a store read and
      // the hook would not run.
      s.clear_auth_cache();
      reads = 0;
    }

    auto raced = auth(s, "c", "alice");
    ASSERT_NE(raced.principal, nullptr) << "the read came before the delete";
    // A stored entry would go on accepting the deleted principal for 30 seconds, so authenticate
    // has to notice that the cache was cleared after its read.
    EXPECT_EQ(s.auth_cache_size(), 0u) << "stale success cached";
    // The delete moves the counter from 1 to 2 while the authentication is under way. The result
    // must carry the 1 from before the read; a value taken afterwards would be 2 against 2, with
    // no difference to notice.
    EXPECT_NE(raced.seen_revision, raced.revision->load()) << "the session would never reload";
    EXPECT_EQ(run_awaitable(io_, s.reload_principal("c", "alice")).value(), nullptr);
    EXPECT_EQ(auth(s, "c", "alice").principal, nullptr);
  }
}

// The portal's facades reach the same store, and a password change empties the cache without
// moving any revision counter; a failed one leaves both alone.
TEST_F(AuthServiceTest, PortalFacades) {
  insert_principal(db_, "admin", "root", "administrator");
  auto s = service(options());
  EXPECT_TRUE(
      run_awaitable(io_, s.verify_administrator_login("admin", "root", kSharedPassword)).value());
  EXPECT_FALSE(
      run_awaitable(io_, s.verify_administrator_login("admin", "root", "wrong one")).value());

  ASSERT_TRUE(run_awaitable(io_, s.create_portal_session("admin", "root", "tok", "csrf")).ok());
  auto session = run_awaitable(io_, s.lookup_portal_session("tok"));
  ASSERT_TRUE(session.ok() && session->has_value());
  EXPECT_EQ((*session)->csrf_token, "csrf");
  ASSERT_TRUE(run_awaitable(io_, s.delete_portal_session("tok")).ok());
  EXPECT_EQ(run_awaitable(io_, s.lookup_portal_session("tok")).value(), std::nullopt);

  auto admin = auth(s, "admin", "root");
  ASSERT_NE(admin.principal, nullptr);
  // The size of 1 also shows that the two login checks above put nothing into the authentication
  // cache.
  ASSERT_EQ(s.auth_cache_size(), 1u);
  auto refused =
      run_awaitable(io_, s.change_administrator_password("portal:admin:root", "admin", "root",
                                                         "wrong one", "a new password", "token"));
  EXPECT_EQ(refused.error().message(), "current administrator password is incorrect");
  EXPECT_EQ(s.auth_cache_size(), 1u);
  // No session with the token "token" was created, and the change succeeds all the same: the
  // session to keep need not exist.
  auto changed = run_awaitable(
      io_, s.change_administrator_password("portal:admin:root", "admin", "root", kSharedPassword,
                                           "a new password", "token"));
  ASSERT_TRUE(changed.ok()) << changed.error().joined();
  EXPECT_EQ(s.auth_cache_size(), 0u);
  EXPECT_EQ(admin.revision->load(), 1u);
  EXPECT_EQ(auth(s, "admin", "root").principal, nullptr)
      << "the old password answered from the cache";
  EXPECT_NE(auth(s, "admin", "root", "a new password").principal, nullptr);

  auto audit = run_awaitable(io_, s.list_credential_audit());
  ASSERT_TRUE(audit.ok());
  // Only the accepted change is listed; the sign-ins, the session calls and the refused change
  // left no row.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0]["eventType"], "portal_password_changed");
}

TEST_F(AuthServiceTest, ServiceRegistryAndSettingsFacades) {
  auto s = service(options());
  const Json request = {{"serviceId", "svc"},
                        {"ed25519PublicKey", "key"},
                        {"policy",
                         {{"permissions", {"principal.list"}},
                          {"principalKinds", {"client"}},
                          {"clientIdPatterns", {"*"}},
                          {"usernamePatterns", {"*"}}}}};
  ASSERT_TRUE(run_awaitable(io_, s.save_management_service("portal:a:b", request)).ok());
  EXPECT_EQ(run_awaitable(io_, s.list_management_services()).value().size(), 1u);
  auto loaded = run_awaitable(io_, s.load_management_service("svc"));
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->policy.permissions, std::vector<std::string>{"principal.list"});
  ASSERT_TRUE(run_awaitable(io_, s.delete_management_service("portal:a:b", "svc")).ok());
  // An unknown service is a success without a value, so a caller can tell it from a store failure.
  EXPECT_EQ(run_awaitable(io_, s.load_management_service("svc")).value(), std::nullopt);

  // The settings save writes its audit row into this store.
  auto config = config::BrokerConfig::bootstrap_default(db_.parent_path());
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(config::write_config_file(*config).ok());
  auto looked_up = run_awaitable(io_, s.lookup_runtime_configuration());
  ASSERT_TRUE(looked_up.ok()) << looked_up.error().joined();
  EXPECT_EQ(looked_up->encryption.static_private_key, std::nullopt);
  auto saved = run_awaitable(io_, s.save_runtime_configuration(*looked_up, "portal:a:b"));
  ASSERT_TRUE(saved.ok()) << saved.error().joined();
  // What was saved is the lookup's result, which has no private key in it, and the file must still
  // equal the original. Whatever a lookup leaves out must not be lost by saving it back.
  EXPECT_EQ(config::BrokerConfig::load(db_.parent_path()).value(), *config);
  // The service calls above may have added rows of their own, so only the newest is compared.
  // ifnull turns a missing principal id into text that can be compared.
  EXPECT_EQ(query(db_,
                  "SELECT ifnull(principal_id, 'NULL'), event_type, actor, detail FROM "
                  "zolt_credential_audit ORDER BY id DESC LIMIT 1"),
            (Rows{{"NULL", "runtime_configuration_updated", "portal:a:b",
                   "portal configuration saved"}}));
}

// Every facade names its own join when the pool cannot run it.
TEST_F(AuthServiceTest, FacadesNameTheirJoin) {
  auto s = service(options());
  // With the pool stopped no store call runs, so the arguments below need not be valid.
  pool_->stop();
  // Generic because the facades return different result types. A call that wrongly succeeds yields
  // "succeeded", which matches no expected message.
  auto outer = [&](auto awaitable) {
    auto r = run_awaitable(io_, std::move(awaitable));
    return r.ok() ? std::string("succeeded") : r.error().message();
  };
  // The calls run while this array is built, in the order written and after the stop above.
  const std::pair<std::string, std::string> cases[] = {
      {outer(s.verify_administrator_login("a", "b", "c")), "join portal login"},
      {outer(s.change_administrator_password("x", "a", "b", "c", "d", "e")),
       "join portal password change"},
      {outer(s.create_portal_session("a", "b", "t", "c")), "join portal session creation"},
      {outer(s.lookup_portal_session("t")), "join portal session lookup"},
      {outer(s.delete_portal_session("t")), "join portal logout"},
      {outer(s.list_credential_audit()), "join portal audit"},
      {outer(s.list_management_services()), "join portal service listing"},
      {outer(s.save_management_service("x", Json::object())), "join portal service save"},
      {outer(s.delete_management_service("x", "svc")), "join portal service deletion"},
      {outer(s.load_management_service("svc")), "join dynamic management service lookup"},
      {outer(s.lookup_runtime_configuration()), "join runtime configuration lookup"},
      {outer(s.save_runtime_configuration(config::BrokerConfig{}, "x")),
       "join runtime configuration save"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(AuthBlockingPool, PoolTaskFailuresCarryTheJoinMessage) {
  asio::io_context io;
  BlockingPool pool(1);
  auto value = run_awaitable(io, run_blocking(
                                     pool, [] { return Result<int>(7); }, "join seven"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);

  auto passed = run_awaitable(io, run_blocking(
                                      pool, [] { return Status(Error("own error")); }, "join own"));
  // An error the task itself returns comes through without the join message, which is added only
  // when the task throws or cannot run. The outer message therefore tells the two apart.
  EXPECT_EQ(passed.error().chain(), std::vector<std::string>{"own error"});

  // The exception does not reach the awaiting caller. Its text becomes the inner cause, and the
  // join message goes on top.
  auto thrown = run_awaitable(io, run_blocking(
                                      pool, []() -> Status { throw std::runtime_error("boom"); },
                                      "join SQLite principal deletion"));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().chain(), (std::vector<std::string>{"join SQLite principal deletion",
                                                              "blocking task failed: boom"}));

  pool.stop();
  // A task handed to a stopped pool has to fail at once; if it were left waiting, run_awaitable
  // would not return.
  auto stopped = run_awaitable(io, run_blocking(
                                       pool, [] { return Status(); }, "join stopped"));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "join stopped");
}

}  // namespace
}  // namespace zolt::auth::test
