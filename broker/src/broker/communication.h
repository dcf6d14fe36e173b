// The "ZOLT communication" event: one INFO event per record received or sent, TCP or UDP.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "broker/state.h"

namespace zolt::broker {

inline constexpr std::string_view kTarget = "zolt_broker::broker";

// "192.0.2.7:50123" or "[2001:db8::1]:50123".
std::string endpoint_text(const asio::ip::address& address, std::uint16_t port);
template <typename Endpoint>
std::string endpoint_text(const Endpoint& e) {
  return endpoint_text(e.address(), e.port());
}

// Whether "ZOLT communication" events pass the filter now, so callers can skip what only the
// event needs.
bool communication_logged();

// What the event reads of a record's header: "topic" and "requestId" when they are non-empty
// strings, and "clientId" and "username" (for a session not yet authenticated) when they are
// strings. The views refer into the header.
struct LoggedHeader {
  std::string_view topic;
  std::string_view request_id;
  std::optional<std::string_view> client_id;
  std::optional<std::string_view> username;
};
LoggedHeader logged_header_of(const Json& header);
LoggedHeader logged_header_of(const protocol::FlatHeader& header);

// The session's principal as a run of its communication events names it, its lock held shared
// for the run: taken once per write instead of once per record, on a line the session's own
// thread takes too.
class LoggedPrincipal {
 public:
  explicit LoggedPrincipal(const Session& session)
      : lock_(session.principal_mutex), principal_(session.principal.get()) {}
  const auth::AuthorizedPrincipal* get() const { return principal_; }

 private:
  std::shared_lock<ShardedSharedMutex> lock_;
  const auth::AuthorizedPrincipal* principal_;
};

// Never carries a payload or any header member but "topic", "requestId", "clientId" and
// "username". Costs one relaxed load when INFO is filtered out for the broker target.
void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const Json& header, protocol::RecordType type,
                       bool encrypted, std::uint64_t header_bytes, std::uint64_t payload_bytes,
                       std::uint64_t wire_bytes);
// The same, with what the header gives read already: a writer that knows its record's topic
// builds no header to log it.
void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const LoggedHeader& header,
                       protocol::RecordType type, bool encrypted, std::uint64_t header_bytes,
                       std::uint64_t payload_bytes, std::uint64_t wire_bytes);
// The same, for one record of a run.
void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const LoggedPrincipal& principal,
                       const LoggedHeader& header, protocol::RecordType type, bool encrypted,
                       std::uint64_t header_bytes, std::uint64_t payload_bytes,
                       std::uint64_t wire_bytes);

}  // namespace zolt::broker
