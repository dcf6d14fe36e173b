/*
 * Builds the broker's shared state, composes the string keys of its maps, and empties several of
 * those maps at shutdown. Creation runs as a coroutine: the TLS context first, then the credential
 * service, and only when both succeed the state object that owns them. The key functions are pure,
 * so code that stores an entry and code that looks it up must build the key from the same parts.
 * The session helpers copy shared pointers out under a shared lock, so callers can go on using
 * them after it is released.
 */
#include "broker/state.h"

#include <asio/ssl/context.hpp>
#include <charconv>
#include <vector>

#include "broker/broker.h"
#include "common/base64url.h"
#include "common/secure.h"

namespace zolt::broker {
namespace {

topics::RetentionLimits retention_limits(const config::TopicDefaults& d) {
  return {static_cast<std::uint64_t>(d.max_bytes), static_cast<std::uint64_t>(d.max_messages),
          d.max_age_seconds};
}

}  // namespace

// Members initialise in declaration order, with `config` first. The later initialisers read the
// member, because `cfg` has already been moved from.
BrokerState::BrokerState(config::BrokerConfig cfg, auth::CredentialService creds,
                         std::shared_ptr<asio::ssl::context> tls)
    : config(std::move(cfg)),
      credentials(std::move(creds)),
      record_limits{config.limits.max_header_bytes, config.limits.max_payload_bytes},
      tls_acceptor(std::move(tls)),
      topics(retention_limits(config.topic_defaults)) {}

std::string delivery_key(const std::string& share_group, const std::string& worker_id) {
  // The prefixes keep a worker "a" ("worker:a") apart from a group "a" ("group:a"). With a group
  // set, the worker id is ignored, so its workers share one key.
  return share_group.empty() ? "worker:" + worker_id : "group:" + share_group;
}

std::string resume_key(const auth::AuthorizedPrincipal& principal, const std::string& delivery,
                       const std::string& filter) {
  std::string key;
  // The extra 3 bytes are the separators.
  key.reserve(principal.client_id.size() + principal.username.size() + delivery.size() +
              filter.size() + 3);
  key.append(principal.client_id).push_back('\0');
  key.append(principal.username).push_back('\0');
  key.append(delivery).push_back('\0');
  key.append(filter);
  return key;
}

std::string group_key(const std::string& share_group, const std::string& filter) {
  std::string key = share_group;
  key.push_back('\0');
  key.append(filter);
  return key;
}

void assign_pending_key(std::string& out, std::string_view group, std::string_view topic,
                        std::uint64_t sequence) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits.
  // No terminator is written, hence the explicit count.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, sequence).ptr;
  const auto digit_count = static_cast<std::size_t>(end - digits);
  // `group` and `topic` must not view `out` itself, which is emptied before they are appended.
  out.clear();
  out.reserve(group.size() + topic.size() + 2 + digit_count);
  out.append(group).push_back('\0');
  out.append(topic).push_back('\0');
  out.append(digits, digit_count);
}

std::string pending_key(const std::string& group, const std::string& topic,
                        std::uint64_t sequence) {
  std::string key;
  assign_pending_key(key, group, topic, sequence);
  return key;
}

std::string random_b64url(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // OpenSSL's generator failing leaves nothing safe to hand out; such a process cannot go on
  // issuing identifiers or keys.
  if (!random_bytes(bytes).ok()) std::abort();
  return base64url_encode(bytes);
}

SessionPtr new_session_state(std::shared_ptr<Outbound> queue, asio::ip::tcp::endpoint remote) {
  // 16 bytes encode to 22 characters without padding.
  return std::make_shared<Session>(std::move(queue), remote, random_b64url(16));
}

auth::PrincipalPtr principal_snapshot(const Session& session) {
  std::shared_lock lock(session.principal_mutex);
  return session.principal;
}

Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t seconds) {
  // Rounded down to whole seconds and compared before adding, so the sum cannot overflow. With
  // 10.5 s of room, 9 is added normally and 10 already gives the maximum.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace zolt::broker

namespace zolt::broker {

asio::awaitable<Result<std::shared_ptr<BrokerState>>> BrokerState::create(
    config::BrokerConfig config, std::shared_ptr<BlockingPool> pool) {
  // Stays null when TLS is disabled.
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls.enabled) {
    auto built = build_tls_server_config(config.tls);
    if (!built.ok()) co_return std::move(built).error();
    tls = std::move(built).value();
  }
  auth::CredentialServiceOptions options;
  options.sqlite_path = config.storage.sqlite_path;
  options.auth_cache_seconds = config.storage.auth_cache_seconds;
  options.auth_cache_entries = config.storage.auth_cache_entries;
  // `pool` is passed as a copy because the state takes it over below.
  auto credentials = co_await auth::CredentialService::create(std::move(options), pool);
  if (!credentials.ok()) co_return std::move(credentials).error();
  auto state = std::make_shared<BrokerState>(std::move(config), std::move(credentials).value(),
                                             std::move(tls));
  state->blocking = std::move(pool);
  co_return state;
}

std::vector<SessionPtr> session_handles(BrokerState& state) {
  std::vector<SessionPtr> handles;
  std::shared_lock lock(state.sessions_mutex);
  handles.reserve(state.sessions.size());
  for (const auto& [id, session] : state.sessions) handles.push_back(session);
  return handles;
}

void shutdown_broker(BrokerState& state) {
  {
    std::unique_lock lock(state.sessions_mutex);
    state.sessions.clear();
  }
  {
    std::unique_lock lock(state.udp_mutex);
    state.udp_associations.clear();
  }
  {
    // Group records hold views and pointers into pending_deliveries, so both are cleared under one
    // hold of the lock.
    const PendingLock lock(state);
    state.pending_deliveries.clear();
    state.handoffs.clear();
    state.share_groups.clear();
    // A priority queue has no clear(), so an empty one is assigned.
    state.group_expiries = {};
    state.spare_pending.clear();
    state.spare_group_pending.clear();
  }
  {
    std::lock_guard lock(state.group_mutex);
    state.group_positions.clear();
  }
}

}  // namespace zolt::broker
