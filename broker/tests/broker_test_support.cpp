/*
 * Runs a whole broker inside the test process on loopback sockets, with a temporary directory for
 * its database and keys. The Broker constructor writes a config for the chosen mode, stores the
 * principals, starts four io_context threads, creates the broker state, and then spawns the accept
 * and UDP coroutines. Test code stays on its own thread: run_sync carries a coroutine to the
 * io_context threads and blocks until it finishes. The destructor takes everything down in a fixed
 * order, because handlers and pool jobs refer to the io_context and the state.
 */
#include "broker_test_support.h"

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include "common/base64url.h"
#include "common/blocking_pool.h"
#include "common/secure.h"
#include "support/python.h"

namespace zolt::broker::test {

// Members are destroyed in reverse order, so the sockets and the work guard go before the
// io_context they were built on. The threads must be joined before this struct is destroyed.
struct Runtime {
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(4);
  asio::io_context ioc{4};
  // The accept loop and the UDP task run here, and so does closing their sockets: a socket's
  // operations must not run in parallel with its close.
  asio::strand<asio::io_context::executor_type> listeners = asio::make_strand(ioc);
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<asio::ip::udp::socket> udp;
  std::vector<std::thread> threads;
  // Keeps ioc.run() from returning while nothing is queued, as when the threads start before the
  // first coroutine is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(ioc.get_executor());
};

namespace {

// On an exception, co_spawn still has to hand its completion handler a value, which it
// default-constructs. Wrapping the result in an optional gives it an empty one, so T needs no
// default constructor.
template <typename T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on the broker's threads and waits for its result.
template <typename T>
T run_sync(asio::io_context& ioc, asio::awaitable<T> task) {
  // The handler captures this promise by reference. That holds because get() below keeps the stack
  // frame alive until the handler has set a result. An exception from the task is rethrown to the
  // caller by get().
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(ioc, optional_of(std::move(task)),
                 [&promise](std::exception_ptr e, std::optional<T> value) {
                   if (e)
                     promise.set_exception(e);
                   else
                     promise.set_value(std::move(*value));
                 });
  return future.get();
}

asio::awaitable<void> accept_loop(std::shared_ptr<BrokerState> state,
                                  asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    // A connection's handlers must not run in parallel: on this multi-threaded io_context each
    // gets a strand.
    auto [ec, socket] = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(acceptor.get_executor())),
        asio::experimental::as_tuple(asio::use_awaitable));
    // Closing the acceptor completes the pending accept with an error, which ends the loop.
    if (ec) co_return;
    asio::error_code peer_ec;
    auto remote = socket.remote_endpoint(peer_ec);
    // The peer may already be gone by the time its address is read; that socket is dropped and
    // accepting goes on.
    if (peer_ec) continue;
    asio::co_spawn(acceptor.get_executor(), run_tcp_connection(state, std::move(socket), remote),
                   asio::detached);
  }
}

asio::awaitable<void> udp_task(std::shared_ptr<BrokerState> state,
                               std::shared_ptr<asio::ip::udp::socket> socket) {
  (void)co_await run_udp_listener(std::move(state), std::move(socket));
}

}  // namespace

// An encoding failure is recorded as a non-fatal test failure and gives an empty string, so the
// calling test keeps running.
std::string plain_record(protocol::RecordType type, Json header, std::string_view payload,
                         protocol::Magic magic) {
  auto bytes =
      protocol::encode_record(magic, type, std::move(header), payload, nullptr, 65535, 1 << 20);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::move(bytes.value()) : std::string();
}

void make_certificate(const std::filesystem::path& dir, const std::string& name, std::string& cert,
                      std::string& key) {
  cert = (dir / (name + ".crt")).string();
  key = (dir / (name + ".key")).string();
  int status = 0;
  zolt::test::run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
      "-keyout " +
          key + " -out " + cert + " 2>/dev/null",
      "", status);
  ASSERT_EQ(status, 0) << "openssl req failed";
}

Broker::Broker(Mode mode, std::vector<Principal> principals,
               std::function<void(config::BrokerConfig&)> tweak)
    : mode_(mode), runtime_(std::make_unique<Runtime>()) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char templ[] = "/tmp/zolt-broker-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  sqlite_path_ = dir_ / "data" / "zolt-broker.sqlite3";
  config::BrokerConfig cfg;
  cfg.listener.tcp_bind = "127.0.0.1:0";
  cfg.listener.udp_bind = "127.0.0.1:0";
  cfg.storage.sqlite_path = sqlite_path_;
  cfg.limits.idle_timeout_seconds = 5;
  if (mode == Mode::kAesOnly || mode == Mode::kTlsSealed) {
    cfg.encryption.enabled = true;
    std::array<std::uint8_t, 32> key{};
    (void)random_bytes(key);
    cfg.encryption.static_private_key = base64url_encode(key);
  }
  // kTlsSealed matches this condition and the previous one, so it gets both a static key and a
  // certificate.
  if (mode == Mode::kTls || mode == Mode::kTlsSealed) {
    std::string key;
    make_certificate(dir_, "broker", cert_, key);
    cfg.tls.enabled = true;
    cfg.tls.certificate_file = cert_;
    cfg.tls.private_key_file = key;
  }
  // Runs after the defaults, so a test can override them, and before the state is created. The
  // schema and principals below go to sqlite_path_, so a changed storage path would not reach
  // them.
  if (tweak) tweak(cfg);

  auto init = auth::initialize_schema(sqlite_path_);
  if (!init.ok()) throw std::runtime_error(init.error().joined());
  for (const auto& p : principals) {
    auto made = auth::create_principal(sqlite_path_, p.client_id, p.username, p.password, "client",
                                       p.max_payload_bytes);
    if (!made.ok()) throw std::runtime_error(made.error().joined());
    // create_principal takes no publish, subscribe or grant settings, so a second step stores
    // them. Empty grants are replaced by the default broadcast grants, so a principal without
    // grants cannot be requested here.
    auth::PrincipalUpdate update{
        p.client_id,
        p.username,
        "client",
        true,
        p.max_payload_bytes,
        p.publish,
        p.subscribe,
        p.grants.empty() ? auth::default_broadcast_grants(p.subscribe) : p.grants};
    auto updated = auth::update_principal(sqlite_path_, "test", update);
    if (!updated.ok()) throw std::runtime_error(updated.error().joined());
  }

  auto& rt = *runtime_;
  // The threads must be running before run_sync is called, or its get() would wait forever.
  for (int i = 0; i < 4; ++i) rt.threads.emplace_back([&rt] { rt.ioc.run(); });
  auto created = run_sync(rt.ioc, BrokerState::create(cfg, rt.pool));
  if (!created.ok()) throw std::runtime_error(created.error().joined());
  state_ = std::move(created).value();

  // Port 0 lets the system pick a free port, which is read back for the clients. The sockets are
  // bound here directly, not from the bind addresses in cfg.
  rt.acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      rt.ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp_port_ = rt.acceptor->local_endpoint().port();
  rt.udp = std::make_shared<asio::ip::udp::socket>(
      rt.ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp_port_ = rt.udp->local_endpoint().port();
  asio::co_spawn(rt.listeners, accept_loop(state_, *rt.acceptor), asio::detached);
  asio::co_spawn(rt.listeners, udp_task(state_, rt.udp), asio::detached);
}

Broker::~Broker() {
  auto& rt = *runtime_;
  asio::post(rt.listeners, [&rt] {
    asio::error_code ignored;
    rt.acceptor->close(ignored);
    rt.udp->close(ignored);
  });
  shutdown_broker(*state_);
  rt.work.reset();
  // stop() makes run() return even with operations pending, so the joins below do not wait for
  // open connections.
  rt.ioc.stop();
  for (auto& t : rt.threads) t.join();
  // A sign-in still running on the pool posts its completion into the io_context, which must
  // outlive it; the pool's own destruction would come after the io_context's.
  rt.pool->join();
  state_.reset();
  runtime_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

zolt::test::ClientOptions Broker::options() const {
  zolt::test::ClientOptions o;
  o.port = tcp_port_;
  o.tls = mode_ == Mode::kTls || mode_ == Mode::kTlsSealed;
  // The certificate is self-signed, so it also serves as the CA file. The path is empty in modes
  // without TLS.
  o.tls_ca_file = cert_;
  o.timeout = std::chrono::milliseconds(5000);
  return o;
}

// Returns null after recording a test failure, so callers must check the pointer before using it.
std::unique_ptr<zolt::test::ZoltClient> Broker::connect() {
  auto client = zolt::test::ZoltClient::connect(options());
  if (!client.ok()) {
    ADD_FAILURE() << "connect: " << client.error().joined();
    return nullptr;
  }
  return std::move(client).value();
}

std::unique_ptr<zolt::test::ZoltClient> Broker::login(const Principal& p) {
  auto client = connect();
  if (!client) return nullptr;
  auto ok = client->handshake(p.client_id, p.username, p.password);
  if (!ok.ok()) {
    ADD_FAILURE() << "handshake: " << ok.error().joined();
    return nullptr;
  }
  return client;
}

// Goes through the running broker's credentials object, unlike the constructor, which writes to
// the database before the state exists. It returns once the update has finished.
Status Broker::update_principal(const auth::PrincipalUpdate& update) {
  return run_sync(runtime_->ioc, state_->credentials.update_principal(update, "test"));
}

Status Broker::delete_principal(const std::string& client_id, const std::string& username) {
  return run_sync(runtime_->ioc, state_->credentials.delete_principal("test", client_id, username));
}

BlockingPool& Broker::pool() {
  return *runtime_->pool;
}

std::size_t Broker::session_count() {
  // Broker threads can change the session map while a test reads its size.
  std::shared_lock lock(state_->sessions_mutex);
  return state_->sessions.size();
}

// Polls on the calling thread: 500 tries with 10 ms sleeps give about 5 seconds, plus the time
// pred takes. The final call catches a change during the last sleep.
bool Broker::eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zolt::broker::test
