// Private: blocking waits over Asio for the test client. An operation is started asynchronously and
// the private io_context is run until it completes or the time-out passes; on time-out the socket's
// operations are cancelled and their handlers run, so no handler outlives the buffers it uses.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <string>

#include "common/error.h"

namespace zolt::test::detail {

using Clock = std::chrono::steady_clock;

// Runs `ctx` until `done` is set or `deadline`; returns false on time-out after `cancel()` and the
// handlers it aborts have run.
template <typename Cancel>
bool run_until(asio::io_context& ctx, const bool& done, Clock::time_point deadline, Cancel cancel) {
  ctx.restart();
  while (!done) {
    if (ctx.run_one_until(deadline) == 0) break;
  }
  if (done) return true;
  cancel();
  ctx.restart();
  while (!done) {
    if (ctx.run_one() == 0) break;
  }
  return false;
}

// True for the errors that mean the peer has gone rather than a local failure.
inline bool is_peer_closed(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

inline Error io_error(const char* what, const asio::error_code& ec) {
  return Error(ec.message()).context(what);
}

}  // namespace zolt::test::detail
