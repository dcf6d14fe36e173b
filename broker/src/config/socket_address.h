// Strict socket-address syntax: "a.b.c.d:port" or "[ipv6]:port", never a host name.
#pragma once

#include <string_view>

#include "common/error.h"

namespace zolt::config {

// Fails with "invalid socket address syntax".
Status parse_socket_address(std::string_view text);

}  // namespace zolt::config
