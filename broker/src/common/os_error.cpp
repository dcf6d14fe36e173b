#include "common/os_error.h"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>

namespace zolt {

Error os_error(int error_number) {
  return Error::format("{} (os error {})", std::strerror(error_number), error_number);
}

bool is_os_error(const std::error_code& ec) {
  // Asio reports errno values in a system category of its own.
  return ec.category() == asio::system_category() || ec.category() == std::system_category() ||
         ec.category() == std::generic_category();
}

Error error_from_code(const std::error_code& ec) {
  if (is_os_error(ec)) return os_error(ec.value());
  return Error(ec.message());
}

bool is_transient_accept_error(const std::error_code& ec) {
  if (!is_os_error(ec)) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    // Linux hands pending network errors of the new connection to accept(2); they belong to that
    // connection, not to the listener.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace zolt
