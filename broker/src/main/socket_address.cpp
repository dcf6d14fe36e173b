/*
 * Turns listener address text into an IP address with a port, and back again. The parser splits at
 * the last colon, or at "]:" for a bracketed IPv6 address, checks the port as plain digits and
 * then lets asio judge the address part; each failure gives the same error.
 */
#include "main/socket_address.h"

#include <asio/error.hpp>
#include <charconv>

#include "main/files.h"

namespace zolt::cli {

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error invalid("invalid socket address syntax");
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // For "::1:80" this leaves the host "::1", which the IPv4 parser below refuses, so an IPv6
    // address has to come in brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits hold at most 99999, so from_chars cannot overflow and its result needs no check.
  // "65536" passes here and fails the range test below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return invalid;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return invalid;
  std::error_code ec;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(value);
  if (v6) {
    // A zone ("%eth0") is not part of this syntax.
    if (host.find('%') != host.npos) return invalid;
    out.address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    // inet_pton's dotted quad: exactly four decimal parts, no shorthand forms.
    out.address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return invalid;
  return out;
}

std::string socket_address_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace zolt::cli
