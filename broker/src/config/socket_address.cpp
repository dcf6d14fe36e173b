/*
 * Checks that text is an IP address with a port and keeps no parsed result: a leading '[' selects
 * the IPv6 form, otherwise the last colon splits an IPv4 address from its port.
 */
#include "config/socket_address.h"

#include <arpa/inet.h>

#include <string>

namespace zolt::config {
namespace {

// The length limit keeps the sum at 99999 or less, so it cannot overflow before the range test.
// Port 0 and leading zeros pass.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool parses_as(int family, std::string_view address) {
  unsigned char buffer[16];
  const std::string text(address);
  return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

Status parse_socket_address(std::string_view text) {
  const Error error("invalid socket address syntax");
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return error;
    }
    if (!parses_as(AF_INET6, text.substr(1, close - 1)) || !is_port(text.substr(close + 2))) {
      return error;
    }
    return {};
  }
  // An IPv6 address without brackets fails: ::1:80 leaves ::1 for the IPv4 parser.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return error;
  if (!parses_as(AF_INET, text.substr(0, colon)) || !is_port(text.substr(colon + 1))) return error;
  return {};
}

}  // namespace zolt::config
