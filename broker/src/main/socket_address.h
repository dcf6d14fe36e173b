// IP socket addresses of the listeners: "a.b.c.d:port" or "[ipv6]:port", never a host name, and
// their text form (the IPv6 address in brackets).
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/os_error.h"

namespace zolt::cli {

struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;
};

// Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

std::string socket_address_text(const asio::ip::address& address, std::uint16_t port);

using zolt::error_from_code;
using zolt::is_os_error;

}  // namespace zolt::cli
