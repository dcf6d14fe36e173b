// Principal policy refresh: reload the principal when its revision counter moved.
#include "broker/communication.h"
#include "broker/handlers.h"
#include "common/event.h"
#include "topics/topics.h"

namespace zolt::broker {

bool subscription_covered(const auth::AuthorizedPrincipal* principal, const std::string& filter) {
  if (!principal) return false;
  for (const auto& entry : principal->subscribe_filters)
    if (topics::filter_covers(entry, filter)) return true;
  return false;
}

bool policy_revision_moved(const Session& session) {
  std::shared_lock lock(session.revision_mutex);
  if (!session.policy_revision || !*session.policy_revision) return false;
  return (*session.policy_revision)->load() != session.seen_revision.load();
}

bool principal_if_current(const Session& session, auth::PrincipalPtr& principal) {
  {
    // Read in place: the sessions of one principal share its counter, and a copy for every
    // publish wrote their common count of owners from every worker.
    std::shared_lock lock(session.revision_mutex);
    const auth::PolicyRevision* counter =
        session.policy_revision ? &*session.policy_revision : nullptr;
    if (counter == nullptr || !*counter) {
      principal = nullptr;
      return true;
    }
    if ((*counter)->load() != session.seen_revision.load()) return false;
  }
  std::shared_lock lock(session.principal_mutex);
  // Copied only when it changed: the sessions of one principal share its count of owners.
  if (principal != session.principal) principal = session.principal;
  return true;
}

asio::awaitable<auth::PrincipalPtr> refresh_principal_policy(SessionPtr session,
                                                             auth::CredentialService credentials) {
  auth::PolicyRevision counter;
  {
    std::shared_lock lock(session->revision_mutex);
    if (!session->policy_revision) co_return nullptr;
    counter = *session->policy_revision;
  }
  if (!counter) co_return nullptr;
  const std::uint64_t current = counter->load();
  if (current == session->seen_revision.load()) co_return principal_snapshot(*session);
  auth::PrincipalPtr before = principal_snapshot(*session);
  if (!before) co_return nullptr;
  auto reloaded = co_await credentials.reload_principal(before->client_id, before->username);
  if (!reloaded.ok()) {
    ZOLT_DEBUG(kTarget, "ZOLT principal policy refresh failed",
               {"connection_id", session->connection_id}, {"error", reloaded.error().message()});
    co_return nullptr;
  }
  {
    std::unique_lock lock(session->principal_mutex);
    session->principal = *reloaded;
  }
  session->seen_revision.store(current);
  co_return principal_snapshot(*session);
}

}  // namespace zolt::broker
