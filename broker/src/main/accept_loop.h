// The service's two racing activities: the TCP accept loop, which gives every client connection
// a detached task of its own, and the wait for SIGINT or SIGTERM.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/os_error.h"

namespace zolt::broker {
struct BrokerState;
}

namespace zolt::cli {

// Races the accept loop against SIGINT/SIGTERM on the calling coroutine's strand, which must
// also be the executor of `acceptor`. Returns no error when a signal arrived (logging "shutdown
// signal received") or when `registration` holds the registration's error (logging WARN "failed
// to listen for shutdown signal"); the listener is closed then. Returns the accept failure (the
// operating system's message only) when accepting fails for good. Conditions that pass on their
// own (descriptors or buffers exhausted, a connection aborted before it was taken) are logged,
// waited out briefly and retried. Connection tasks are detached on the `connections` executors in
// turn (at least one). Connections not yet authenticated are admitted per address and in total
// (common/admission.h); one refused is closed at once, with a WARN at most once per interval.
asio::awaitable<std::optional<Error>> accept_until_shutdown(
    asio::ip::tcp::acceptor& acceptor, std::shared_ptr<broker::BrokerState> state,
    std::vector<asio::io_context::executor_type> connections, asio::signal_set& signals,
    std::error_code registration);

using zolt::is_transient_accept_error;

}  // namespace zolt::cli
