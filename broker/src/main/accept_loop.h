// The service's two racing activities: the TCP accept loop, which gives every client connection
// a detached task of its own, and the wait for SIGINT or SIGTERM.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <memory>
#include <system_error>

#include "common/error.h"

namespace zolt::broker {
struct BrokerState;
}

namespace zolt::cli {

// Accepts until an accept fails for good and returns that error (the operating system's message
// only). Conditions that pass on their own (descriptors or buffers exhausted, a connection
// aborted before it was taken) are logged, waited out briefly and retried. Ends quietly when
// cancelled. Connection tasks run on `connections`, each on a strand of its own.
asio::awaitable<Error> accept_connections(asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<broker::BrokerState> state,
                                          asio::io_context::executor_type connections);

// Ends when a signal of `signals` arrives (logging "shutdown signal received"), or at once with
// WARN "failed to listen for shutdown signal" when `registration` holds the registration's error.
asio::awaitable<void> wait_for_shutdown_signal(asio::signal_set& signals,
                                               std::error_code registration);

// True for accept errors that say nothing about the listener itself.
bool is_transient_accept_error(const std::error_code& ec);

}  // namespace zolt::cli
