#include <sys/resource.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <csignal>
#include <exception>
#include <future>
#include <optional>

#include "broker/broker.h"
#include "common/event.h"
#include "config/config.h"
#include "log_store/log_store.h"
#include "main/accept_loop.h"
#include "main/commands.h"
#include "main/runtime.h"
#include "main/socket_address.h"
#include "management/management.h"
#include "portal/portal.h"

namespace zolt::cli {
namespace {

constexpr const char* kTarget = "zolt_broker";

using asio::ip::tcp;
using asio::ip::udp;

// A busy service may hold many sockets; the soft limit is often far below what it may use.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ZOLT_DEBUG(kTarget, "cannot raise the open-file limit", {"soft_limit", previous});
  }
}

Result<tcp::acceptor> bind_tcp(const asio::any_io_executor& executor, const SocketAddress& address,
                               const char* failure) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(address.address, address.port);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted service bind while old connections of the previous one sit in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error_from_code(ec).context(failure);
  return acceptor;
}

Result<std::shared_ptr<udp::socket>> bind_udp(const asio::any_io_executor& executor,
                                              const SocketAddress& address) {
  auto socket = std::make_shared<udp::socket>(executor);
  const udp::endpoint endpoint(address.address, address.port);
  std::error_code ec;
  socket->open(endpoint.protocol(), ec);
  if (!ec) socket->bind(endpoint, ec);
  if (ec) return error_from_code(ec).context("bind UDP ZOLT listener");
  return socket;
}

// The UDP task; aborted at shutdown, when its ending is no news. It holds the signal bound to its
// cancellation slot, which must live as long as the task does.
asio::awaitable<void> run_udp_task(std::shared_ptr<broker::BrokerState> state,
                                   std::shared_ptr<udp::socket> socket,
                                   std::shared_ptr<std::atomic<bool>> aborted,
                                   std::shared_ptr<asio::cancellation_signal> signal) {
  (void)signal;
  std::string error;
  try {
    Status ended = co_await broker::run_udp_listener(state, socket);
    error = ended.ok() ? "UDP listener returned" : ended.error().message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!aborted->load()) ZOLT_WARN(kTarget, "UDP listener ended", {"error", error});
}

// A spawned task that can be asked to stop: cancellation is emitted on the task's own strand, where
// every operation of the task runs, and the task is not waited for.
struct AbortableTask {
  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);

  // Cancels the task and closes its socket or listener, which ends an operation that ignores
  // cancellation; a task without one of its own ends by cancellation alone.
  template <typename Socket = udp::socket>
  void abort(std::shared_ptr<Socket> socket = nullptr) {
    asio::post(strand, [signal = signal, aborted = aborted, socket = std::move(socket)] {
      aborted->store(true);
      signal->emit(asio::cancellation_type::terminal);
      std::error_code ignored;
      if (socket) socket->close(ignored);
    });
  }
};

// The portal's accept task; it logs its own end. Holds the signal bound to its cancellation slot.
asio::awaitable<void> run_portal_task(tcp::acceptor acceptor, config::TlsConfig tls,
                                      portal::PortalState state,
                                      portal::PortalListenerOptions options,
                                      std::shared_ptr<asio::cancellation_signal> signal) {
  (void)signal;
  co_await portal::run_portal_listener(std::move(acceptor), std::move(tls), std::move(state),
                                       std::move(options));
}

// The management accept task; like the UDP task, aborted at shutdown, when its ending is no news.
// Otherwise its end (an accept that failed for good, or an exception) is logged, so that an
// operator learns why the management API went away.
asio::awaitable<void> run_management_task(std::shared_ptr<tcp::acceptor> listener,
                                          config::ManagementConfig config,
                                          auth::CredentialService credentials,
                                          std::shared_ptr<std::atomic<bool>> aborted,
                                          std::shared_ptr<asio::cancellation_signal> signal) {
  (void)signal;
  std::string error;
  try {
    Error ended = co_await management::run_management_listener(
        std::move(listener), std::move(config), std::move(credentials));
    error = ended.message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!aborted->load()) ZOLT_WARN(kTarget, "ZOLT management listener ended", {"error", error});
}

struct ManagementListener {
  AbortableTask task;
  std::shared_ptr<tcp::acceptor> acceptor;
};

// Binds the management listener, announces it and spawns its accept task.
Result<ManagementListener> start_management_listener(asio::io_context& io,
                                                     const config::BrokerConfig& config,
                                                     const broker::BrokerState& state) {
  ZOLT_TRY(SocketAddress address,
           parse_socket_address(config.management.bind).context("invalid management.bind"));
  ManagementListener listener{AbortableTask{asio::make_strand(io)}, nullptr};
  ZOLT_TRY(tcp::acceptor acceptor,
           bind_tcp(listener.task.strand, address, "bind ZOLT management listener"));
  std::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return error_from_code(ec);
  listener.acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  ZOLT_INFO(kTarget, "ZOLT management listener started",
            {"management", socket_address_text(local.address(), local.port())});
  asio::co_spawn(listener.task.strand,
                 run_management_task(listener.acceptor, config.management, state.credentials,
                                     listener.task.aborted, listener.task.signal),
                 asio::bind_cancellation_slot(listener.task.signal->slot(), asio::detached));
  return listener;
}

struct ServeInputs {
  config::BrokerConfig config;
  log_store::LogStore log_store;
  std::shared_ptr<BlockingPool> pool;
  asio::io_context* io;
  std::vector<asio::io_context::executor_type> workers;
};

// Binds [portal], logs that it started and spawns its accept task; its TLS files are the task's
// to read, so a broken portal certificate ends only the portal.
Result<AbortableTask> start_portal(const ServeInputs& inputs,
                                   const std::shared_ptr<broker::BrokerState>& state) {
  const config::PortalConfig& portal = inputs.config.portal;
  ZOLT_TRY(SocketAddress address, parse_socket_address(portal.bind).context("invalid portal.bind"));
  AbortableTask task{asio::make_strand(*inputs.io)};
  ZOLT_TRY(tcp::acceptor acceptor,
           bind_tcp(task.strand, address, "bind ZOLT administration portal"));
  std::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return error_from_code(ec);
  portal::PortalState portal_state{inputs.log_store, state->credentials, state, portal.tls.enabled};
  portal::PortalListenerOptions options;
  options.workers.assign(inputs.workers.begin(), inputs.workers.end());
  ZOLT_INFO(kTarget, "ZOLT administration portal started",
            {"portal", socket_address_text(local.address(), local.port())},
            {"scheme", portal.tls.enabled ? "https" : "http"});
  asio::co_spawn(task.strand,
                 run_portal_task(std::move(acceptor), portal.tls, std::move(portal_state),
                                 std::move(options), task.signal),
                 asio::bind_cancellation_slot(task.signal->slot(), asio::detached));
  return task;
}

// Steps from the broker state to the shutdown; runs on one strand, which the listener, the signal
// wait and the accept loop share.
asio::awaitable<Status> serve_async(ServeInputs inputs) {
  const config::BrokerConfig& config = inputs.config;
  asio::io_context& io = *inputs.io;
  // Named values, not temporaries, go into co_await expressions: g++ 12 may destroy such a
  // temporary twice.
  config::BrokerConfig state_config = config.clone();
  auto created = co_await broker::BrokerState::create(std::move(state_config), inputs.pool);
  if (!created.ok()) co_return std::move(created).error();
  std::shared_ptr<broker::BrokerState> state = std::move(created).value();

  ZOLT_CO_TRY(SocketAddress tcp_address,
              parse_socket_address(config.listener.tcp_bind).context("invalid listener.tcp_bind"));
  ZOLT_CO_TRY(SocketAddress udp_address,
              parse_socket_address(config.listener.udp_bind).context("invalid listener.udp_bind"));
  // Interrupts are caught before anything listens: a client may connect, and a supervisor may
  // send SIGINT, as soon as the port accepts, and that must be an orderly stop, not the default
  // kill. A signal that comes before the accept loop waits is kept for it.
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code signal_error;
  signals.add(SIGINT, signal_error);
  if (!signal_error) signals.add(SIGTERM, signal_error);
  ZOLT_CO_TRY(tcp::acceptor acceptor,
              bind_tcp(co_await asio::this_coro::executor, tcp_address, "bind TCP ZOLT listener"));
  AbortableTask udp_task{asio::make_strand(io)};
  ZOLT_CO_TRY(std::shared_ptr<udp::socket> udp_socket, bind_udp(udp_task.strand, udp_address));

  std::error_code ec;
  const tcp::endpoint tcp_local = acceptor.local_endpoint(ec);
  if (ec) co_return error_from_code(ec);
  const udp::endpoint udp_local = udp_socket->local_endpoint(ec);
  if (ec) co_return error_from_code(ec);

  std::optional<ManagementListener> management;
  if (config.management.enabled) {
    ZOLT_CO_TRY(ManagementListener started, start_management_listener(io, config, *state));
    management.emplace(std::move(started));
  }

  std::optional<AbortableTask> portal_task;
  if (config.portal.enabled) {
    ZOLT_CO_TRY(AbortableTask started, start_portal(inputs, state));
    portal_task.emplace(std::move(started));
  }

  ZOLT_INFO(kTarget, "ZOLT broker started",
            {"tcp", socket_address_text(tcp_local.address(), tcp_local.port())},
            {"udp", socket_address_text(udp_local.address(), udp_local.port())},
            {"tls", config.tls.enabled}, {"encryption", config.encryption.enabled},
            {"insecure_tcp_udp", config.transport.allow_insecure_tcp_udp});

  if (config.encryption.enabled && !config.tls.enabled) {
    ZOLT_CO_TRY(std::optional<config::StaticKey> key, config.encryption.decode_static_key());
    if (!key) co_return Error("AES-only mode missing broker static private key");
    if (events::enabled(events::Level::kInfo, kTarget)) {
      const std::string public_key = broker::x25519_public_key_b64url(key->bytes);
      ZOLT_INFO(kTarget, "Copy this pinned broker public key into the Vantry .env",
                {"ZOLT_AES_ONLY_PUBLIC_KEY", public_key});
    }
  }

  asio::co_spawn(udp_task.strand,
                 run_udp_task(state, udp_socket, udp_task.aborted, udp_task.signal),
                 asio::bind_cancellation_slot(udp_task.signal->slot(), asio::detached));

  auto failure =
      co_await accept_until_shutdown(acceptor, state, inputs.workers, signals, signal_error);
  std::error_code ignored;
  acceptor.close(ignored);
  signals.clear(ignored);  // from here a further interrupt ends the process at once
  if (failure) co_return std::move(*failure);

  udp_task.abort(udp_socket);
  if (management) management->task.abort(management->acceptor);
  if (portal_task) portal_task->abort();
  management.reset();
  broker::shutdown_broker(*state);
  ZOLT_INFO(kTarget, "ZOLT broker stopped");
  co_return Status{};
}

}  // namespace

Status run_serve(Runtime& runtime, const std::filesystem::path& data_dir) {
  // The database, its lock and the day files hold credentials and traffic: owner only.
  ::umask(077);
  ZOLT_TRY(config::BrokerConfig config, config::BrokerConfig::load(data_dir));

  log_store::LogStoreOptions log_options;
  log_options.directory = config.logging.directory;
  log_options.retention_days = config.logging.retention_days;
  log_options.max_file_bytes = config.logging.max_file_bytes;
  log_options.sqlite_path = config.storage.sqlite_path;
  ZOLT_TRY(log_store::LogStore store, log_store::start_log_store(log_options));
  log_store::install_logging(store);
  raise_open_file_limit();

  auto strand = asio::make_strand(runtime.io());
  std::future<Status> done =
      asio::co_spawn(strand,
                     serve_async(ServeInputs{std::move(config), store, runtime.blocking_pool(),
                                             &runtime.io(), runtime.worker_executors()}),
                     asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return Error::format("serve ended with an exception: {}", e.what());
  }
}

}  // namespace zolt::cli
