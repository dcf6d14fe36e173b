// The shared state behind every copy of `CredentialService`, for the files that implement its
// methods.
#pragma once

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "auth/auth.h"

namespace zolt::auth {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct AuthCacheEntry {
  PrincipalPtr principal;  // null: a cached failure
  TimePoint expires_at;
};

inline Duration cache_ttl(std::uint64_t seconds) {
  seconds = std::max<std::uint64_t>(seconds, 1);
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (seconds >= kMaxSeconds) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// now + ttl, saturating at the clock's last instant instead of wrapping into the past.
inline TimePoint expiry(TimePoint now, Duration ttl) {
  if (ttl > TimePoint::max() - now) return TimePoint::max();
  return now + ttl;
}

inline std::string revision_key(std::string_view client_id, std::string_view username) {
  std::string key;
  key.reserve(client_id.size() + 1 + username.size());
  key.append(client_id).push_back('\0');
  key.append(username);
  return key;
}

struct CredentialService::State {
  std::filesystem::path sqlite_path;
  std::size_t auth_cache_entries = 1;
  Duration auth_cache_ttl{};
  std::function<TimePoint()> clock;
  std::function<void()> after_store_read;
  std::shared_ptr<BlockingPool> pool;
  InstanceLock instance_lock;

  // Lock order: cache_mutex, then revisions_mutex. Neither is held across an await or a store
  // call.
  std::mutex cache_mutex;
  std::unordered_map<std::string, AuthCacheEntry> auth_cache;
  // Advanced by every clear. An authentication that started under an older generation read the
  // store before a change committed, so its outcome is neither cached nor trusted as current.
  std::uint64_t cache_generation = 0;

  std::mutex revisions_mutex;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> policy_revisions;

  std::shared_ptr<std::atomic<std::uint64_t>> revision(std::string_view client_id,
                                                       std::string_view username) {
    std::lock_guard lock(revisions_mutex);
    auto& counter = policy_revisions[revision_key(client_id, username)];
    if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    return counter;
  }

  void bump(std::string_view client_id, std::string_view username) {
    std::lock_guard lock(revisions_mutex);
    auto it = policy_revisions.find(revision_key(client_id, username));
    if (it != policy_revisions.end()) it->second->fetch_add(1, std::memory_order_seq_cst);
  }

  void clear_cache() {
    std::lock_guard lock(cache_mutex);
    auth_cache.clear();
    ++cache_generation;
  }

  // Requires: cache_mutex held.
  void insert_locked(std::string key, PrincipalPtr principal, TimePoint now) {
    std::erase_if(auth_cache, [now](const auto& item) { return item.second.expires_at <= now; });
    if (auth_cache.size() >= auth_cache_entries) {
      auth_cache.erase(auth_cache.begin());
    }
    auth_cache.insert_or_assign(std::move(key),
                                AuthCacheEntry{std::move(principal), expiry(now, auth_cache_ttl)});
  }

  // Requires: cache_mutex held (so that no clear and its bump can slip between the check that
  // made this outcome current and the counter value recorded with it).
  Authentication success_locked(PrincipalPtr principal, bool current) {
    Authentication out;
    out.revision = revision(principal->client_id, principal->username);
    out.seen_revision = current ? out.revision->load() : 0;
    out.principal = std::move(principal);
    return out;
  }
};

}  // namespace zolt::auth
