// Blocking loopback sockets for tests that play a raw or misbehaving client.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0, read back, released).
std::uint16_t free_loopback_port();
// A connected socket to 127.0.0.1:port whose reads give up after 10 s, or -1. With `source`
// (another loopback address, such as "127.0.0.2"), the socket is bound to it first.
int connect_loopback(std::uint16_t port, const char* source = nullptr);
// The same from `source`, with reads that give up after `read_timeout_seconds`.
int connect_loopback_from(const char* source, std::uint16_t port, int read_timeout_seconds = 10);
// Reads until the peer closes (or the read times out); what it sent.
std::string read_until_closed(int fd);

}  // namespace zolt::test
