// Placeholder bodies so that dependent modules link while the store is being written.
#include "auth/auth.h"

#include "common/blocking_pool.h"

namespace zolt::auth {
namespace {
// Shared by each failing Status and Result body below, so a caller takes its ordinary error path
// with this text instead of crashing or seeing a false success.
Error pending() { return Error("credential store not built yet"); }
}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Self-assignment must be a no-op: with fd_ at 5, release() would set it to -1, the copy would
  // read back that -1, and the 5 would be lost.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    // The source must give up the number, or two objects would both believe they hold the same
    // descriptor.
    other.fd_ = -1;
  }
  return *this;
}
// Resets the member to -1, the value a moved-from lock also holds. No system call is made, and
// acquire_instance_lock below opens no descriptor.
void InstanceLock::release() { fd_ = -1; }

// The parameters of these free functions are unnamed and unread, so a call fails without touching
// the file system, whatever path it gets.
Status create_database_directory(const std::filesystem::path&) { return pending(); }
Status initialize_schema(const std::filesystem::path&) { return pending(); }
Status verify_schema(const std::filesystem::path&) { return pending(); }
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path&) { return pending(); }
Status validate_principal_fields(std::string_view, std::string_view, std::size_t,
                                 std::string_view) {
  return pending();
}
Status validate_principal_policy(const std::vector<std::string>&, const std::vector<std::string>&,
                                 const std::vector<DeliveryGrant>&) {
  return pending();
}
Status validate_delivery_grant(const DeliveryGrant&) { return pending(); }
Result<std::string> hash_password(std::string_view) { return pending(); }
// A bool has no room for an error, so the answer is a refusal: no password matches any hash.
bool verify_password(std::string_view, std::string_view) { return false; }
std::vector<DeliveryGrant> default_broadcast_grants(const std::vector<std::string>&) { return {}; }
Result<PrincipalPtr> authenticate_principal(const std::filesystem::path&, std::string_view,
                                            std::string_view, std::string_view) {
  return pending();
}
Result<PrincipalPtr> reload_principal(const std::filesystem::path&, std::string_view,
                                      std::string_view) {
  return pending();
}
std::optional<DeliveryGrant> find_delivery_grant(const AuthorizedPrincipal&, std::string_view,
                                                 std::string_view) {
  // None is also the answer for a filter without a grant, so a caller cannot tell the two apart.
  return std::nullopt;
}
std::string auth_cache_key(std::string_view, std::string_view, std::string_view) { return {}; }
Result<std::vector<PrincipalRecord>> list_principals(const std::filesystem::path&) {
  return pending();
}
Status update_principal(const std::filesystem::path&, std::string_view, const PrincipalUpdate&) {
  return pending();
}
Status provision_principal(const std::filesystem::path&, std::string_view,
                           const PrincipalProvision&) {
  return pending();
}
Status delete_principal(const std::filesystem::path&, std::string_view, std::string_view,
                        std::string_view) {
  return pending();
}
Status create_principal(const std::filesystem::path&, std::string_view, std::string_view,
                        std::string_view, std::string_view, std::optional<std::uint64_t>) {
  return pending();
}
Status grant_acl(const std::filesystem::path&, std::string_view, std::string_view,
                 std::string_view, std::string_view) {
  return pending();
}
Status recover_administrator_password(const std::filesystem::path&, std::string_view,
                                      std::string_view, std::string_view) {
  return pending();
}

// Completes the nested type named in the class. It has to stand above sqlite_path(), which reads a
// member through state_ and so needs the full definition.
struct CredentialService::State {
  std::filesystem::path sqlite_path;
};

asio::awaitable<Result<CredentialService>> CredentialService::create(
    CredentialServiceOptions, std::shared_ptr<BlockingPool>) {
  // The co_return makes this a coroutine: the error arrives when the caller awaits the result, not
  // at the call. The pool argument is dropped, so no work is queued on it.
  co_return pending();
}
// Returns a reference into the shared state, valid only while that state lives; state_ must not be
// null.
const std::filesystem::path& CredentialService::sqlite_path() const { return state_->sqlite_path; }
asio::awaitable<Authentication> CredentialService::authenticate(std::string, std::string,
                                                                std::string) const {
  // An outcome with no principal is how a refusal is reported here: handle_auth then records a
  // failure, queues an AuthError and ends with "authentication failed".
  co_return Authentication{};
}
PolicyRevision CredentialService::policy_revision(std::string_view, std::string_view) const {
  // Gives a usable counter rather than a null pointer, so a caller may load it at once. Each call
  // makes a new one starting at 1; two calls for the same pair share nothing.
  return std::make_shared<std::atomic<std::uint64_t>>(1);
}
void CredentialService::bump_policy_revision(std::string_view, std::string_view) const {}
asio::awaitable<Result<PrincipalPtr>> CredentialService::reload_principal(std::string,
                                                                          std::string) const {
  co_return pending();
}
asio::awaitable<Result<std::vector<PrincipalRecord>>> CredentialService::list_principals() const {
  // An error rather than an empty vector, which would read as a store without principals.
  co_return pending();
}
asio::awaitable<Status> CredentialService::delete_principal(std::string, std::string,
                                                            std::string) const {
  co_return pending();
}
asio::awaitable<Status> CredentialService::update_principal(PrincipalUpdate, std::string) const {
  co_return pending();
}
asio::awaitable<Status> CredentialService::provision_principal(PrincipalProvision,
                                                               std::string) const {
  co_return pending();
}
void CredentialService::clear_auth_cache() const {}
// Agrees with the rest of these bodies: authenticate() stores nothing, so clear_auth_cache() has
// nothing to drop.
std::size_t CredentialService::auth_cache_size() const { return 0; }

}  // namespace zolt::auth
