#include "main/accept_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "broker/broker.h"
#include "common/event.h"
#include "main/socket_address.h"

namespace zolt::cli {
namespace {

constexpr const char* kTarget = "zolt_broker";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Long enough for a closing connection to hand back its descriptor, short enough that clients
// barely notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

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

asio::awaitable<Error> accept_connections(asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<broker::BrokerState> state,
                                          asio::io_context::executor_type connections) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    asio::ip::tcp::endpoint remote;
    auto [ec, socket] = co_await acceptor.async_accept(connections, remote, kTuple);
    if (ec == asio::error::operation_aborted || co_await cancelled())
      co_return Error("accept cancelled");
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return error_from_code(ec);
      ZOLT_WARN(kTarget, "ZOLT TCP accept failed; retrying",
                {"error", error_from_code(ec).message()});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTuple);
      if (co_await cancelled()) co_return Error("accept cancelled");
      continue;
    }
    asio::co_spawn(connections, broker::run_tcp_connection(state, std::move(socket), remote),
                   asio::detached);
  }
}

asio::awaitable<void> wait_for_shutdown_signal(asio::signal_set& signals,
                                               std::error_code registration) {
  if (registration) {
    ZOLT_WARN(kTarget, "failed to listen for shutdown signal",
              {"error", error_from_code(registration).message()});
    co_return;
  }
  auto [ec, signal_number] = co_await signals.async_wait(kTuple);
  (void)signal_number;
  if (ec) {
    if (ec == asio::error::operation_aborted) co_return;
    ZOLT_WARN(kTarget, "failed to listen for shutdown signal",
              {"error", error_from_code(ec).message()});
    co_return;
  }
  ZOLT_INFO(kTarget, "shutdown signal received");
}

}  // namespace zolt::cli
