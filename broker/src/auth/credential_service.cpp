// The service handle: facades that run store operations on the blocking pool, the
// authentication cache and the policy revision counters.
#include <limits>

#include "auth/service_state.h"
#include "common/blocking_pool.h"
#include "common/secure.h"

namespace zolt::auth {

// Every lambda handed to run_blocking is named first: g++ 12 destroys a closure temporary that
// appears inside a co_await expression twice.
asio::awaitable<Result<CredentialService>> CredentialService::create(
    CredentialServiceOptions options, std::shared_ptr<BlockingPool> pool) {
  // The lock is taken before the schema is touched, so a second broker on the same database fails
  // here instead of migrating it at the same time. The attempt does not wait: a lock held
  // elsewhere ends create at once with an error.
  ZOLT_CO_TRY(auto lock, acquire_instance_lock(options.sqlite_path));
  // The lambda takes its own copy of the path because options is still needed afterwards; the
  // original is moved into the state only once verification has passed.
  auto verify = [path = options.sqlite_path] { return verify_schema(path); };
  auto verified =
      co_await run_blocking(*pool, std::move(verify), "join SQLite schema migration/verification");
  if (!verified.ok()) co_return std::move(verified).error();  // the lock goes with `lock`

  auto state = std::make_shared<State>();
  state->sqlite_path = std::move(options.sqlite_path);
  // A configured size of 0 becomes 1, so the state is given room for at least one entry.
  state->auth_cache_entries = std::max<std::uint64_t>(options.auth_cache_entries, 1);
  state->auth_cache_ttl = cache_ttl(options.auth_cache_seconds);
  // The default clock is steady, so a change of the system's wall time cannot lengthen or shorten
  // a cached entry's life. An injected clock replaces it for both the expiry test and the insert
  // in authenticate.
  state->clock =
      options.clock ? std::move(options.clock) : [] { return std::chrono::steady_clock::now(); };
  state->after_store_read = std::move(options.after_store_read);
  state->pool = std::move(pool);
  state->instance_lock = std::move(lock);
  co_return CredentialService(std::move(state));
}

const std::filesystem::path& CredentialService::sqlite_path() const {
  return state_->sqlite_path;
}

asio::awaitable<Authentication> CredentialService::authenticate(std::string client_id,
                                                                std::string username,
                                                                std::string password) const {
  // The coroutine works on its own reference to the shared state, so the state outlives the
  // suspension below even if this handle is destroyed meanwhile.
  auto state = state_;
  std::string key = auth_cache_key(client_id, username, password);
  SecretString secret(password);
  // The wipe comes after both the key and the secret have been built from the plaintext; moved any
  // earlier, they would be computed from wiped bytes.
  secure_wipe(password.data(), password.size());

  std::uint64_t generation = 0;
  {
    // The lock covers only the lookup and the generation read. It is released before the co_await,
    // since the coroutine may resume on another thread and the store read would block every other
    // login.
    std::lock_guard lock(state->cache_mutex);
    auto it = state->auth_cache.find(key);
    // An entry counts as expired at the very instant of expires_at: with expiry at 100, a clock of
    // 99 hits and 100 goes to the store.
    if (it != state->auth_cache.end() && state->clock() < it->second.expires_at) {
      // A null principal is a remembered failure and is answered without a store read.
      if (!it->second.principal) co_return Authentication{};
      co_return state->success_locked(it->second.principal, true);
    }
    // This is remembered before the store is read, to detect a generation change that happens
    // while the read is running.
    generation = state->cache_generation;
  }

  auto read = [state, client_id, username, secret = std::move(secret)]() {
    auto r = authenticate_principal(state->sqlite_path, client_id, username, secret.view());
    // The optional hook runs on the pool thread, between the store read and the generation check,
    // which is the window that check guards.
    if (state->after_store_read) state->after_store_read();
    return r;
  };
  auto result =
      co_await run_blocking(*state->pool, std::move(read), "join SQLite principal authentication");
  // A store failure is a failed authentication, cached like a wrong password.
  PrincipalPtr principal = result.ok() ? std::move(result).value() : nullptr;

  std::lock_guard lock(state->cache_mutex);
  // If the generation was 7 before the read and is 8 now, the result may predate a change: it
  // still answers this call but is not cached, and success_locked is told so through its second
  // argument.
  const bool current = state->cache_generation == generation;
  if (current) state->insert_locked(std::move(key), principal, state->clock());
  if (!principal) co_return Authentication{};
  co_return state->success_locked(std::move(principal), current);
}

PolicyRevision CredentialService::policy_revision(std::string_view client_id,
                                                  std::string_view username) const {
  return state_->revision(client_id, username);
}

void CredentialService::bump_policy_revision(std::string_view client_id,
                                             std::string_view username) const {
  state_->bump(client_id, username);
}

asio::awaitable<Result<PrincipalPtr>> CredentialService::reload_principal(
    std::string client_id, std::string username) const {
  auto state = state_;
  auto reload = [state, client_id = std::move(client_id), username = std::move(username)] {
    // The qualifier is required: inside this class the bare name would find the member function,
    // not the store function.
    return auth::reload_principal(state->sqlite_path, client_id, username);
  };
  co_return co_await run_blocking(*state->pool, std::move(reload), "join SQLite principal refresh");
}

asio::awaitable<Result<std::vector<PrincipalRecord>>> CredentialService::list_principals() const {
  auto state = state_;
  auto list = [state] { return auth::list_principals(state->sqlite_path); };
  co_return co_await run_blocking(*state->pool, std::move(list), "join SQLite principal listing");
}

asio::awaitable<Status> CredentialService::delete_principal(std::string actor,
                                                            std::string client_id,
                                                            std::string username) const {
  auto state = state_;
  // The names are copied, not moved, because the bump after the await needs them again.
  auto remove = [state, actor, client_id, username] {
    return auth::delete_principal(state->sqlite_path, client_id, username, actor);
  };
  auto status =
      co_await run_blocking(*state->pool, std::move(remove), "join SQLite principal deletion");
  // A failed deletion changes neither the cache nor the revision.
  if (status.ok()) {
    state->clear_cache();
    state->bump(client_id, username);
  }
  co_return status;
}

asio::awaitable<Status> CredentialService::update_principal(PrincipalUpdate update,
                                                            std::string actor) const {
  auto state = state_;
  // Both names are copied out before update is moved into the lambda, as they are needed for the
  // bump once the store call has succeeded.
  std::string client_id = update.client_id;
  std::string username = update.username;
  auto change = [state, update = std::move(update), actor = std::move(actor)] {
    return auth::update_principal(state->sqlite_path, actor, update);
  };
  auto status =
      co_await run_blocking(*state->pool, std::move(change), "join SQLite principal update");
  if (status.ok()) {
    state->clear_cache();
    state->bump(client_id, username);
  }
  co_return status;
}

asio::awaitable<Status> CredentialService::provision_principal(PrincipalProvision provision,
                                                               std::string actor) const {
  auto state = state_;
  std::string client_id = provision.client_id;
  std::string username = provision.username;
  auto change = [state, provision = std::move(provision), actor = std::move(actor)] {
    return auth::provision_principal(state->sqlite_path, actor, provision);
  };
  auto status =
      co_await run_blocking(*state->pool, std::move(change), "join SQLite principal provisioning");
  if (status.ok()) {
    state->clear_cache();
    state->bump(client_id, username);
  }
  co_return status;
}

void CredentialService::clear_auth_cache() const {
  state_->clear_cache();
}

std::size_t CredentialService::auth_cache_size() const {
  // The size is that of the map as it stands, so entries past their expiry that are still in it
  // are counted.
  std::lock_guard lock(state_->cache_mutex);
  return state_->auth_cache.size();
}

}  // namespace zolt::auth
