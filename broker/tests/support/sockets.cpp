/*
 * Opens IPv4 TCP connections over loopback with plain blocking calls and reads them to their end.
 * Both connect functions go through open_connection, which returns a descriptor the caller must
 * close, or -1 after closing what it had opened.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zolt::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

int open_connection(std::uint16_t port, const char* source, int read_timeout_seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (source) {
    // Port 0 fixes only the source address and leaves the port to the kernel.
    sockaddr_in local = loopback(0);
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Set after connect, so it limits each recv and not the connection attempt; zero seconds would
  // mean no limit.
  timeval timeout{read_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

}  // namespace

int connect_loopback(std::uint16_t port, const char* source) {
  return open_connection(port, source, 10);
}

int connect_loopback_from(const char* source, std::uint16_t port, int read_timeout_seconds) {
  return open_connection(port, source, read_timeout_seconds);
}

std::string read_until_closed(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A close gives 0, a timeout or reset gives -1, and both end the loop with the bytes so far,
    // so the caller cannot tell them apart.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace zolt::test
