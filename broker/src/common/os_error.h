// Operating-system errors as Error values, and which accept failures pass on their own.
#pragma once

#include <system_error>

#include "common/error.h"

namespace zolt {

// "Permission denied (os error 13)" for errno 13.
Error os_error(int error_number);
// True for errno values, whether Asio or the standard library reported them.
bool is_os_error(const std::error_code& ec);
// An operating-system error code as "Address already in use (os error 98)"; other categories by
// their message.
Error error_from_code(const std::error_code& ec);

// True for accept errors that say nothing about the listener itself (descriptors or buffers
// exhausted, a connection aborted or failed before it was taken): log, pause briefly, go on.
bool is_transient_accept_error(const std::error_code& ec);

}  // namespace zolt
