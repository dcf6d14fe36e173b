// The "ZOLT communication" event: one INFO event per record received or sent, TCP or UDP.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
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

// Never carries a payload or any header member but "topic", "requestId", "clientId" and
// "username". Costs one relaxed load when INFO is filtered out for the broker target.
void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const Json& header, protocol::RecordType type,
                       bool encrypted, std::uint64_t header_bytes, std::uint64_t payload_bytes,
                       std::uint64_t wire_bytes);

}  // namespace zolt::broker
