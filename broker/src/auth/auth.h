// The credential and policy store: principals with Argon2id password hashes, topic ACLs, delivery
// grants and their audit trail in one SQLite database, the single-instance lock beside it, and
// `CredentialService`, the running service's handle with its authentication cache and policy
// revision counters. admin_store.h (included here) adds the portal's sessions, sign-in and audit
// listing and the management service registry.
//
// The free functions are blocking: each opens its own SQLite connection (5-second busy time-out,
// foreign keys on) and closes it before it returns. The operator commands call them directly;
// the service reaches them only through `CredentialService`, which runs them on the blocking
// pool (common/blocking_pool.h) and names a failure of the pool task itself "join ...". Changes
// run in one write transaction with their audit row; a failure leaves nothing of them. Texts that
// identify principals are compared byte for byte and stored as supplied. The database and its
// lock file are created owner-only.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/admin_store.h"
#include "common/error.h"
#include "common/json.h"

namespace zolt {
class BlockingPool;
}
namespace zolt::config {
struct BrokerConfig;
}

namespace zolt::auth {

// A permission to receive deliveries: mode "broadcast" (share group empty) or "shared" (share
// group of 1 to 128 bytes, no control characters).
struct DeliveryGrant {
  std::string topic_filter;
  std::string delivery_mode;
  std::string share_group;

  bool operator==(const DeliveryGrant&) const = default;
};

// An authenticated principal and its rules: a snapshot, never changed after it is built. Held as
// `PrincipalPtr` so that sessions and the cache share it. Filter lists are in ascending byte
// order; grants by topic filter, then mode, then share group.
struct AuthorizedPrincipal {
  std::optional<std::uint64_t> max_payload_bytes;  // absent: no limit of its own
  std::string client_id;
  std::string username;
  std::string principal_kind;
  std::vector<std::string> publish_filters;
  std::vector<std::string> subscribe_filters;
  std::vector<DeliveryGrant> delivery_grants;
};
using PrincipalPtr = std::shared_ptr<const AuthorizedPrincipal>;

// The shared revision counter of one principal: starts at 1 and only grows. Sessions read it with
// `load()`; the store advances it after it committed a change of that principal.
using PolicyRevision = std::shared_ptr<const std::atomic<std::uint64_t>>;

// A principal as listed (no row id, hash or timestamps).
struct PrincipalRecord {
  std::string client_id;
  std::string username;
  std::string principal_kind;
  bool enabled = true;
  std::optional<std::uint64_t> max_payload_bytes;
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  std::vector<DeliveryGrant> delivery_grants;

  bool operator==(const PrincipalRecord&) const = default;
};

// The complete new state of an existing principal, except its password.
struct PrincipalUpdate {
  std::string client_id;
  std::string username;
  std::string principal_kind;
  bool enabled = true;
  std::optional<std::uint64_t> max_payload_bytes;
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  std::vector<DeliveryGrant> delivery_grants;
};

// The complete state of a principal to create or re-create. The management API always
// provisions enabled principals; the portal's create dialog may provision a disabled one.
struct PrincipalProvision {
  std::string client_id;
  std::string username;
  std::string password;
  std::string principal_kind;
  std::optional<std::uint64_t> max_payload_bytes;
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  std::vector<DeliveryGrant> delivery_grants;
  bool enabled = true;
};

// ---- Database, schema and lock -----------------------------------------------------------

// Creates the parent directory of the database ("create SQLite directory <dir>").
Status create_database_directory(const std::filesystem::path& sqlite_path);
// Creates directory, file and schema when missing and brings the schema to version 3.
Status initialize_schema(const std::filesystem::path& sqlite_path);
// The start-up check: refuses a database never initialised, migrates versions 1 and 2.
Status verify_schema(const std::filesystem::path& sqlite_path);

// The exclusive lock on "<sqlite_path>.lock"; held while this object lives. Move-only.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};
// Fails at once with "ZOLT Broker owns <path>; use the authenticated management listener while it
// is running" when another holder has it (also another InstanceLock of this process).
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& sqlite_path);

// ---- Validation and hashing ----------------------------------------------------------------

Status validate_principal_fields(std::string_view client_id, std::string_view username,
                                 std::size_t password_bytes, std::string_view principal_kind);
Status validate_principal_policy(const std::vector<std::string>& publish,
                                 const std::vector<std::string>& subscribe,
                                 const std::vector<DeliveryGrant>& delivery_grants);
Status validate_delivery_grant(const DeliveryGrant& grant);
// A new Argon2id PHC string (v=19, m=19456, t=2, p=1, 16-byte salt, 32-byte hash).
Result<std::string> hash_password(std::string_view password);
// True when `password` matches the PHC string; every problem with the string gives false.
bool verify_password(std::string_view password, std::string_view phc_hash);
// One broadcast grant per subscribe filter, in order.
std::vector<DeliveryGrant> default_broadcast_grants(const std::vector<std::string>& subscribe);

// ---- Authentication and policy -------------------------------------------------------------

// The principal when enabled and the password verifies; null when not; an error when the store
// fails.
Result<PrincipalPtr> authenticate_principal(const std::filesystem::path& sqlite_path,
                                            std::string_view client_id, std::string_view username,
                                            std::string_view password);
// The current rules of an enabled principal; null when gone or disabled.
Result<PrincipalPtr> reload_principal(const std::filesystem::path& sqlite_path,
                                      std::string_view client_id, std::string_view username);
// The first grant (in list order) that covers `requested_filter` in the requested mode: an empty
// share group asks for broadcast, a non-empty one for shared delivery in that group.
std::optional<DeliveryGrant> find_delivery_grant(const AuthorizedPrincipal& principal,
                                                 std::string_view requested_filter,
                                                 std::string_view requested_share_group);
// Lower-case hex SHA-256 of client id, 0x00, user name, 0x00, password.
std::string auth_cache_key(std::string_view client_id, std::string_view username,
                           std::string_view password);

// ---- Principal administration (each change one transaction with its audit row) ------------

// A caller's test of the kind an existing principal has in the store, run inside the change's
// transaction before anything is written, so a kind changed meanwhile by another writer cannot
// slip past it. Its error ends the change unchanged. Empty: no test. Not run for a principal
// that does not exist (yet).
using StoredKindCheck = std::function<Status(std::string_view stored_kind)>;

Result<std::vector<PrincipalRecord>> list_principals(const std::filesystem::path& sqlite_path);
Status update_principal(const std::filesystem::path& sqlite_path, std::string_view actor,
                        const PrincipalUpdate& update, const StoredKindCheck& check = {});
Status provision_principal(const std::filesystem::path& sqlite_path, std::string_view actor,
                           const PrincipalProvision& provision, const StoredKindCheck& check = {});
Status delete_principal(const std::filesystem::path& sqlite_path, std::string_view client_id,
                        std::string_view username, std::string_view actor,
                        const StoredKindCheck& check = {});

// ---- JSON forms shown by the portal and the management API --------------------------------

// One object per grant, in order: `deliveryMode`, `shareGroup` ("" for broadcast), `topicFilter`.
Json delivery_grants_json(const std::vector<DeliveryGrant>& grants);
// `clientId`, `deliveryGrants`, `enabled`, `maxPayloadBytes` (null without a limit of its own),
// `principalKind`, `publish`, `subscribe`, `username`; lists in the record's order.
Json principal_json(const PrincipalRecord& record);

// ---- Operator commands (run while the command holds the instance lock) ---------------------

// Fails with "ZOLT principal already exists for client_id and username" for a known pair.
Status create_principal(const std::filesystem::path& sqlite_path, std::string_view client_id,
                        std::string_view username, std::string_view password,
                        std::string_view principal_kind,
                        std::optional<std::uint64_t> max_payload_bytes);
// Adds one ACL ("publish" or "subscribe") and, for a new subscribe ACL, its broadcast grant.
Status grant_acl(const std::filesystem::path& sqlite_path, std::string_view client_id,
                 std::string_view username, std::string_view action, std::string_view topic_filter);
// The first administrator of `bootstrap`, in one transaction: the principal, its publish and
// subscribe ACLs on "#", the subscribe ACL's broadcast grant and their audit rows, so that an
// interrupted run leaves all of it or nothing. `before_commit`, when set, runs just before the
// commit (a fault hook for tests). Fails as create_principal does for a known pair.
Status create_administrator(const std::filesystem::path& sqlite_path, std::string_view client_id,
                            std::string_view username, std::string_view password,
                            std::optional<std::uint64_t> max_payload_bytes,
                            const std::function<void()>& before_commit = {});
// True when the store holds at least one principal of kind "administrator".
Result<bool> has_administrator(const std::filesystem::path& sqlite_path);
// Sets a new password of an "administrator" principal and ends every portal session.
Status recover_administrator_password(const std::filesystem::path& sqlite_path,
                                      std::string_view client_id, std::string_view username,
                                      std::string_view new_password);

// ---- The service handle --------------------------------------------------------------------

struct CredentialServiceOptions {
  std::filesystem::path sqlite_path;
  std::uint64_t auth_cache_seconds = 30;    // 0 counts as 1
  std::uint64_t auth_cache_entries = 4096;  // capacity, at least 1
  // Monotonic clock of the cache; tests inject their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Tests only: runs on the pool after authenticate's store read, before its result is cached.
  std::function<void()> after_store_read;
};

// The store path and cache settings of `[storage]`.
CredentialServiceOptions credential_options(const config::BrokerConfig& config);

// The outcome of an Auth. Record `revision` and `seen_revision` in the session (not a later
// `policy_revision` read): a `seen_revision` that differs from the counter makes the session
// reload before its next Publish or Subscribe, which covers a change racing this Auth.
struct Authentication {
  PrincipalPtr principal;   // null: authentication failed
  PolicyRevision revision;  // set with principal
  std::uint64_t seen_revision = 0;
};

// Copyable handle; copies share the cache, the counters, the pool and the instance lock (released
// with the last copy). Methods may be called from any thread; coroutine parameters are owned.
class CredentialService {
 public:
  // Takes the instance lock, verifies (migrates) the schema on the pool and builds the handle;
  // the lock is released again when this fails.
  static asio::awaitable<Result<CredentialService>> create(CredentialServiceOptions options,
                                                           std::shared_ptr<BlockingPool> pool);

  const std::filesystem::path& sqlite_path() const;

  // The cached password check of an Auth. Never fails: a store failure is a failed Auth, and it
  // is cached like a wrong password.
  asio::awaitable<Authentication> authenticate(std::string client_id, std::string username,
                                               std::string password) const;
  // The counter of (client id, user name), created with 1 when missing.
  PolicyRevision policy_revision(std::string_view client_id, std::string_view username) const;
  // Adds 1 to an existing counter; creates none.
  void bump_policy_revision(std::string_view client_id, std::string_view username) const;
  // Fresh rules of an authenticated principal; null when it is gone or disabled.
  asio::awaitable<Result<PrincipalPtr>> reload_principal(std::string client_id,
                                                         std::string username) const;

  asio::awaitable<Result<std::vector<PrincipalRecord>>> list_principals() const;
  // After a committed change: clear the whole cache, then bump the principal's counter.
  // `check` is the store operation's StoredKindCheck.
  asio::awaitable<Status> delete_principal(std::string actor, std::string client_id,
                                           std::string username, StoredKindCheck check = {}) const;
  asio::awaitable<Status> update_principal(PrincipalUpdate update, std::string actor,
                                           StoredKindCheck check = {}) const;
  asio::awaitable<Status> provision_principal(PrincipalProvision provision, std::string actor,
                                              StoredKindCheck check = {}) const;

  // Portal sign-in and sessions. A password change clears the authentication cache and ends
  // the administrator's other portal sessions, all but the one of `kept_session_token`.
  asio::awaitable<Result<bool>> verify_administrator_login(std::string client_id,
                                                           std::string username,
                                                           std::string password) const;
  asio::awaitable<Status> change_administrator_password(std::string actor, std::string client_id,
                                                        std::string username,
                                                        std::string current_password,
                                                        std::string new_password,
                                                        std::string kept_session_token) const;
  asio::awaitable<Status> create_portal_session(std::string client_id, std::string username,
                                                std::string session_token,
                                                std::string csrf_token) const;
  asio::awaitable<Result<std::optional<PortalSession>>> lookup_portal_session(
      std::string session_token) const;
  asio::awaitable<Status> delete_portal_session(std::string session_token) const;
  asio::awaitable<Result<Json>> list_credential_audit() const;

  // The management service registry.
  asio::awaitable<Result<Json>> list_management_services() const;
  asio::awaitable<Status> save_management_service(std::string actor, Json request) const;
  asio::awaitable<Status> delete_management_service(std::string actor,
                                                    std::string service_id) const;
  asio::awaitable<Result<std::optional<ManagementService>>> load_management_service(
      std::string service_id) const;

  // The settings page: `zolt.toml` beside the database (config::lookup_runtime_configuration and
  // config::save_runtime_configuration); the running service does not reload it.
  asio::awaitable<Result<config::BrokerConfig>> lookup_runtime_configuration() const;
  asio::awaitable<Status> save_runtime_configuration(config::BrokerConfig config,
                                                     std::string actor) const;

  // Empties the authentication cache (after any change of credentials).
  void clear_auth_cache() const;
  std::size_t auth_cache_size() const;

  static std::string auth_cache_key(std::string_view client_id, std::string_view username,
                                    std::string_view password) {
    return auth::auth_cache_key(client_id, username, password);
  }
  static std::optional<DeliveryGrant> find_delivery_grant(const AuthorizedPrincipal& principal,
                                                          std::string_view requested_filter,
                                                          std::string_view requested_share_group) {
    return auth::find_delivery_grant(principal, requested_filter, requested_share_group);
  }

  struct State;

 private:
  explicit CredentialService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zolt::auth
