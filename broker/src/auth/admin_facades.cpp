// The facades of the portal and the management API: each runs one store or settings operation on
// the blocking pool with the service's database path and returns its result unchanged.
#include "auth/service_state.h"
#include "common/blocking_pool.h"
#include "common/secure.h"
#include "config/config.h"

namespace zolt::auth {
namespace {

// A copy the pool task owns and wipes; the caller's buffer is wiped at once (a moved-from short
// string would keep its bytes).
SecretString take_secret(std::string& text) {
  // The copy has to come before the wipe, since both work on the same bytes. The wipe overwrites
  // the contents but leaves the string's length as it was, so the caller must not read `text` as a
  // password or token afterwards.
  SecretString secret(text);
  secure_wipe(text.data(), text.size());
  return secret;
}

}  // namespace

// Every lambda handed to run_blocking is named first: g++ 12 destroys a closure temporary that
// appears inside a co_await expression twice. Passwords and session tokens
// travel in wiped buffers.
asio::awaitable<Result<bool>> CredentialService::verify_administrator_login(
    std::string client_id, std::string username, std::string password) const {
  // The closure takes its own copy of `state_` instead of capturing `this`, so the pool task never
  // goes through the facade object. The local copy stays valid after the closure is moved away,
  // which is why `*state->pool` can still be read from it below.
  auto state = state_;
  // Captures are initialised here, on the coroutine, so the plain password in the by-value
  // parameter is already wiped before the task is handed to the pool.
  auto verify = [state, client_id = std::move(client_id), username = std::move(username),
                 secret = take_secret(password)] {
    // The `auth::` qualifier is needed: inside a member function the bare name would find this
    // method itself, not the store's free function. The same holds for the other facades that
    // share a name with their store operation.
    return auth::verify_administrator_login(state->sqlite_path, client_id, username, secret.view());
  };
  co_return co_await run_blocking(*state->pool, std::move(verify), "join portal login");
}

asio::awaitable<Status> CredentialService::change_administrator_password(
    std::string actor, std::string client_id, std::string username, std::string current_password,
    std::string new_password, std::string kept_session_token) const {
  auto state = state_;
  // All three secrets are owned by the closure, so the views passed below stay valid for the whole
  // store call.
  auto change = [state, actor = std::move(actor), client_id = std::move(client_id),
                 username = std::move(username), current = take_secret(current_password),
                 next = take_secret(new_password), kept = take_secret(kept_session_token)] {
    return auth::change_administrator_password(state->sqlite_path, actor, client_id, username,
                                               current.view(), next.view(), kept.view());
  };
  // The status is kept in a local because a step follows it. The cache is cleared only after the
  // store call has finished: cleared earlier, it could be refilled with the old password while the
  // change was still running. A failed change leaves the cache alone.
  auto status =
      co_await run_blocking(*state->pool, std::move(change), "join portal password change");
  // A cached Auth with the old password must not outlive it; no policy changed, so no revision.
  if (status.ok()) state->clear_cache();
  co_return status;
}

asio::awaitable<Status> CredentialService::create_portal_session(std::string client_id,
                                                                 std::string username,
                                                                 std::string session_token,
                                                                 std::string csrf_token) const {
  auto state = state_;
  // Only the session token goes through a wiped buffer. The CSRF token stays an ordinary string,
  // as it is also handed back as text in `PortalSession`.
  auto create = [state, client_id = std::move(client_id), username = std::move(username),
                 token = take_secret(session_token), csrf = std::move(csrf_token)] {
    return auth::create_portal_session(state->sqlite_path, client_id, username, token.view(), csrf);
  };
  co_return co_await run_blocking(*state->pool, std::move(create), "join portal session creation");
}

// The result has two layers to check in order: an error means the lookup itself failed, while a
// successful result holding an empty optional means no acceptable session.
asio::awaitable<Result<std::optional<PortalSession>>> CredentialService::lookup_portal_session(
    std::string session_token) const {
  auto state = state_;
  auto lookup = [state, token = take_secret(session_token)] {
    return auth::lookup_portal_session(state->sqlite_path, token.view());
  };
  co_return co_await run_blocking(*state->pool, std::move(lookup), "join portal session lookup");
}

asio::awaitable<Status> CredentialService::delete_portal_session(std::string session_token) const {
  auto state = state_;
  auto remove = [state, token = take_secret(session_token)] {
    return auth::delete_portal_session(state->sqlite_path, token.view());
  };
  co_return co_await run_blocking(*state->pool, std::move(remove), "join portal logout");
}

asio::awaitable<Result<Json>> CredentialService::list_credential_audit() const {
  auto state = state_;
  auto list = [state] { return auth::list_credential_audit(state->sqlite_path); };
  co_return co_await run_blocking(*state->pool, std::move(list), "join portal audit");
}

asio::awaitable<Result<Json>> CredentialService::list_management_services() const {
  auto state = state_;
  auto list = [state] { return auth::list_management_services(state->sqlite_path); };
  co_return co_await run_blocking(*state->pool, std::move(list), "join portal service listing");
}

asio::awaitable<Status> CredentialService::save_management_service(std::string actor,
                                                                   Json request) const {
  auto state = state_;
  // The request is moved in unchecked; the store validates it on the pool thread, so a bad field
  // comes back as the returned status.
  auto save = [state, actor = std::move(actor), request = std::move(request)] {
    return auth::save_management_service(state->sqlite_path, actor, request);
  };
  co_return co_await run_blocking(*state->pool, std::move(save), "join portal service save");
}

asio::awaitable<Status> CredentialService::delete_management_service(std::string actor,
                                                                     std::string service_id) const {
  auto state = state_;
  auto remove = [state, actor = std::move(actor), service_id = std::move(service_id)] {
    return auth::delete_management_service(state->sqlite_path, actor, service_id);
  };
  co_return co_await run_blocking(*state->pool, std::move(remove), "join portal service deletion");
}

asio::awaitable<Result<std::optional<ManagementService>>>
CredentialService::load_management_service(std::string service_id) const {
  auto state = state_;
  // The id is passed on untouched and matched exactly, unlike deletion, where the store trims it:
  // " svc " deletes the service "svc" but does not load it.
  auto load = [state, service_id = std::move(service_id)] {
    return auth::load_management_service(state->sqlite_path, service_id);
  };
  co_return co_await run_blocking(*state->pool, std::move(load),
                                  "join dynamic management service lookup");
}

asio::awaitable<Result<config::BrokerConfig>> CredentialService::lookup_runtime_configuration()
    const {
  auto state = state_;
  auto lookup = [state] { return config::lookup_runtime_configuration(state->sqlite_path); };
  co_return co_await run_blocking(*state->pool, std::move(lookup),
                                  "join runtime configuration lookup");
}

asio::awaitable<Status> CredentialService::save_runtime_configuration(config::BrokerConfig config,
                                                                      std::string actor) const {
  auto state = state_;
  // `mutable` lets the body move `config` out of the closure; a const call operator could not.
  // This makes the closure good for one call only, as a second would save a moved-from
  // configuration.
  auto save = [state, config = std::move(config), actor = std::move(actor)]() mutable {
    // The audit writer is passed in as a function, so the configuration module's save can record
    // the row without naming the auth module's function itself.
    return config::save_runtime_configuration(state->sqlite_path, std::move(config), actor,
                                              record_runtime_configuration_saved);
  };
  co_return co_await run_blocking(*state->pool, std::move(save), "join runtime configuration save");
}

}  // namespace zolt::auth
