// The accept task: admission, transient accept errors, and one detached task per
// connection that reports a rejected request.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

#include "common/event.h"
#include "common/os_error.h"
#include "portal/connection.h"
#include "portal/router.h"

namespace zolt::portal {
namespace {

using asio::ip::tcp;
// Accepts portal connections until a lasting accept error, an exception or cancellation ends the
// task. The outer coroutine owns the acceptor and prepares TLS; the inner loop admits each peer by
// address and spawns its connection on one of the workers in turn. A connection's own failure is
// only logged and does not reach the loop. Socket and timer errors come back as values through
// this token instead of being thrown.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Long enough for a closing connection to hand back its descriptor, short enough that browsers
// barely notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// An IPv6 address contains colons itself, so brackets set it apart from the port.
std::string remote_text(const tcp::endpoint& remote) {
  const auto address = remote.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), remote.port());
  return fmt::format("{}:{}", address.to_string(), remote.port());
}

void log_rejected(const tcp::endpoint& remote, std::string_view error) {
  ZOLT_WARN(kTarget, "portal request rejected", {"remote", remote_text(remote)}, {"error", error});
}

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<Status> accept_connections(tcp::acceptor& acceptor,
                                           std::shared_ptr<asio::ssl::context> tls,
                                           PortalState state, PortalListenerOptions options) {
  // The loop indexes this list and takes a remainder by its size, so it must not be empty.
  if (options.workers.empty()) options.workers.push_back(acceptor.get_executor());
  auto admission = Admission::create("unanswered portal requests", options.admission);
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t next_worker = 0;
  for (;;) {
    const auto worker = options.workers[next_worker];
    // Three workers are used as 0, 1, 2, 0. The turn moves on before the accept, so a failed or
    // refused connection uses one up too.
    next_worker = (next_worker + 1) % options.workers.size();
    tcp::endpoint remote;
    // The new socket is bound to the worker's executor, so its reads and writes run there and not
    // on the acceptor's.
    auto [ec, socket] = co_await acceptor.async_accept(worker, remote, kTuple);
    // Tested before `ec`, because a cancelled accept also reports an error, which would otherwise
    // be treated as a real failure.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Status{};
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return error_from_code(ec);
      ZOLT_WARN(kTarget, "ZOLT administration portal accept failed; retrying",
                {"error", error_from_code(ec).message()});
      pause.expires_after(kAcceptPause);
      // Without the wait, an error that persists would make the loop spin and flood the log.
      co_await pause.async_wait(kTuple);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Status{};
      continue;
    }
    // Decided before the handshake and before any byte is read, so a refused peer costs little
    // more than the accept.
    auto admitted = admission->admit(remote.address());
    if (!admitted.admitted()) {
      asio::error_code ignored;
      socket.close(ignored);
      // Zero means this refusal is not logged; otherwise the number goes into the warning.
      if (admitted.warn_refusals > 0) {
        ZOLT_WARN(kTarget, "portal request rejected", {"remote", remote_text(remote)},
                  {"error", admitted.refusal}, {"refused", admitted.warn_refusals});
      }
      continue;
    }
    // State and TLS context are copied because later connections need them; the ticket is moved,
    // so this connection alone holds its place.
    auto task = handle_portal_connection(std::move(socket), state, tls, options.request_deadline,
                                         handle_portal_request, std::move(admitted.ticket));
    // `remote` is captured by value because the callback runs after this loop pass is over. It
    // also receives whatever the connection threw, so one failing connection cannot stop the
    // others.
    asio::co_spawn(worker, std::move(task), [remote](std::exception_ptr e, Status ended) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log_rejected(remote, ex.what());
        } catch (...) {
          log_rejected(remote, "unknown exception");
        }
      } else if (!ended.ok()) {
        log_rejected(remote, ended.error().message());
      }
    });
  }
}

}  // namespace

asio::awaitable<Status> run_portal_listener(tcp::acceptor acceptor, config::TlsConfig tls,
                                            PortalState state, PortalListenerOptions options) {
  Status ended;
  // The text is carried out of the handler because co_await is not allowed inside a catch block,
  // and the cancellation check below needs it.
  std::optional<std::string> thrown;
  try {
    std::shared_ptr<asio::ssl::context> context;
    if (tls.enabled) {
      auto loaded = load_portal_tls_config(tls);
      if (loaded.ok()) {
        context = std::move(loaded).value();
      } else {
        ended = std::move(loaded).error();
      }
    }
    // If TLS was asked for but did not load, no connection is accepted, so the portal does not
    // fall back to plain HTTP. A null context here means TLS is disabled.
    if (ended.ok())
      ended = co_await accept_connections(acceptor, std::move(context), std::move(state),
                                          std::move(options));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  // A cancelled task throws when it awaits again: the shutdown, which is no news.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Status{};
  if (thrown) ended = Error(*thrown);
  if (!ended.ok())
    ZOLT_WARN(kTarget, "ZOLT administration portal ended", {"error", ended.error().message()});
  co_return ended;
}

}  // namespace zolt::portal
