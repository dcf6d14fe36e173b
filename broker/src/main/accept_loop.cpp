#include "main/accept_loop.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "broker/broker.h"
#include "common/admission.h"
#include "common/event.h"
#include "main/socket_address.h"

namespace zolt::cli {
namespace {

constexpr const char* kTarget = "zolt_broker";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Long enough for a closing connection to hand back its descriptor, short enough that clients
// barely notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Clients come in fleets: a site's devices behind one NAT reconnect together after a restart, so
// one address gets twice the usual room. The total stays at half of the default
// `max_connections`, which a flood of unauthenticated sessions therefore cannot fill.
constexpr AdmissionLimits kClientAdmission{.per_address = {128, 30, 256}, .total = {512, 30, 1024}};

// What the signal handler and the accept loop share; both run on the same strand. `done` tells a
// late handler that the race is over and its references are gone.
struct Race {
  bool stop = false;
  bool done = false;
  asio::ip::tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* pause = nullptr;
};

}  // namespace

asio::awaitable<std::optional<Error>> accept_until_shutdown(
    asio::ip::tcp::acceptor& acceptor, std::shared_ptr<broker::BrokerState> state,
    std::vector<asio::io_context::executor_type> connections, asio::signal_set& signals,
    std::error_code registration) {
  if (registration) {
    ZOLT_WARN(kTarget, "failed to listen for shutdown signal",
              {"error", error_from_code(registration).message()});
    co_return std::nullopt;
  }
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer pause(strand);
  auto race = std::make_shared<Race>();
  race->acceptor = &acceptor;
  race->pause = &pause;
  // The signal ends the race by closing the listener, which ends the pending accept.
  signals.async_wait(asio::bind_executor(strand, [race](std::error_code ec, int) {
    if (race->done || ec == asio::error::operation_aborted) return;
    if (ec) {
      ZOLT_WARN(kTarget, "failed to listen for shutdown signal",
                {"error", error_from_code(ec).message()});
    } else {
      ZOLT_INFO(kTarget, "shutdown signal received");
    }
    race->stop = true;
    std::error_code ignored;
    race->acceptor->close(ignored);
    race->pause->cancel();
  }));
  struct Finish {
    Race& race;
    asio::signal_set& signals;
    ~Finish() {
      race.done = true;
      signals.cancel();
    }
  } finish{*race, signals};

  if (connections.empty()) co_return Error("no worker to run connections on");
  auto admission = Admission::create("connections awaiting authentication", kClientAdmission);
  std::size_t next_worker = 0;
  for (;;) {
    asio::ip::tcp::endpoint remote;
    const auto worker = connections[next_worker];
    next_worker = (next_worker + 1) % connections.size();
    auto [ec, socket] = co_await acceptor.async_accept(worker, remote, kTuple);
    if (race->stop) co_return std::nullopt;
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return error_from_code(ec);
      ZOLT_WARN(kTarget, "ZOLT TCP accept failed; retrying",
                {"error", error_from_code(ec).message()});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTuple);
      if (race->stop) co_return std::nullopt;
      continue;
    }
    auto admitted = admission->admit(remote.address());
    if (!admitted.admitted()) {
      std::error_code ignored;
      socket.close(ignored);
      if (admitted.warn_refusals > 0) {
        ZOLT_WARN(kTarget, "ZOLT TCP session ended with error",
                  {"remote", socket_address_text(remote.address(), remote.port())},
                  {"error", admitted.refusal}, {"refused", admitted.warn_refusals});
      }
      continue;
    }
    asio::co_spawn(
        worker,
        broker::run_tcp_connection(state, std::move(socket), remote, std::move(admitted.ticket)),
        asio::detached);
  }
}

}  // namespace zolt::cli
