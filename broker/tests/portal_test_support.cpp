#include "portal_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "auth/auth.h"
#include "log_store/log_store.h"
#include "support/sockets.h"

namespace zolt::portal::test {

std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

Answer Answer::parse(std::string raw) {
  Answer answer;
  answer.raw = std::move(raw);
  const std::size_t end = answer.raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  const std::string head = answer.raw.substr(0, end);
  answer.body = answer.raw.substr(end + 4);
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    std::size_t line_end = head.find("\r\n", start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(start, line_end - start);
    start = line_end + 2;
    if (first) {
      first = false;
      if (line.size() >= 12) answer.status = std::stoi(line.substr(9, 3));
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return answer;
}

namespace {

std::string exchange_on(int fd, const std::string& bytes) {
  if (fd < 0) {
    ADD_FAILURE() << "connect to the portal failed";
    return "";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received = zolt::test::read_until_closed(fd);
  ::close(fd);
  return received;
}

std::string request_bytes(const std::string& method, const std::string& path,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

}  // namespace

std::string raw_exchange(std::uint16_t port, const std::string& bytes, const char* source) {
  return exchange_on(zolt::test::connect_loopback(port, source), bytes);
}

std::string raw_exchange_from(const std::string& source, std::uint16_t port,
                              const std::string& bytes) {
  return exchange_on(zolt::test::connect_loopback_from(source.c_str(), port, 60), bytes);
}

PortalHarness::PortalHarness(config::TlsConfig tls, PortalListenerOptions options,
                             std::shared_ptr<SignInThrottle> sign_ins)
    : broker_(std::make_unique<broker::test::Broker>(broker::test::Mode::kPlain)) {
  auto admin = auth::create_principal(sqlite_path(), kAdminClientId, kAdminUser, kAdminPassword,
                                      "administrator", std::nullopt);
  if (!admin.ok()) throw std::runtime_error(admin.error().joined());
  log_store::LogStoreOptions log_options;
  log_options.directory = broker_->dir() / "logs";
  log_options.sqlite_path = sqlite_path();
  auto logs = log_store::start_log_store(log_options);
  if (!logs.ok()) throw std::runtime_error(logs.error().joined());

  PortalState state{std::move(logs).value(), broker_->state().credentials,
                    std::shared_ptr<broker::BrokerState>(&broker_->state(), [](auto*) {}),
                    tls.enabled};
  if (sign_ins) state.sign_ins = std::move(sign_ins);
  listener_strand_.emplace(asio::make_strand(io_));
  asio::ip::tcp::acceptor acceptor(*listener_strand_, {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  options.workers = {asio::make_strand(io_), asio::make_strand(io_)};
  asio::co_spawn(
      *listener_strand_,
      run_portal_listener(std::move(acceptor), tls, std::move(state), std::move(options)),
      asio::bind_cancellation_slot(
          stop_->slot(), [this](std::exception_ptr, Status s) { ended_.set_value(std::move(s)); }));
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

PortalHarness::~PortalHarness() {
  asio::post(*listener_strand_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
  if (ended_future_.valid()) (void)ended_future_.wait_for(std::chrono::seconds(5));
  io_.stop();
  for (auto& t : threads_) t.join();
  // The portal's store work runs on the broker's pool and posts its completion into io_, which
  // is destroyed before the broker: a sign-in still running there must finish first.
  broker_->pool().join();
}

std::optional<Status> PortalHarness::wait_ended(std::chrono::milliseconds timeout) {
  if (ended_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return ended_future_.get();
}

Answer PortalHarness::send(const std::string& method, const std::string& path,
                           const std::string& body,
                           const std::map<std::string, std::string>& headers) {
  return Answer::parse(raw_exchange(port_, request_bytes(method, path, body, headers)));
}

Answer PortalHarness::send_from(const std::string& source, const std::string& method,
                                const std::string& path, const std::string& body,
                                const std::map<std::string, std::string>& headers) {
  return Answer::parse(
      raw_exchange_from(source, port_, request_bytes(method, path, body, headers)));
}

PortalHarness::SignedIn PortalHarness::sign_in(const std::string& password) {
  const std::string body =
      std::string(R"({"username":")") + kAdminUser + R"(","password":")" + password + R"("})";
  Answer answer = send("POST", "/api/v1/login", body);
  SignedIn out;
  EXPECT_EQ(answer.status, 200) << answer.raw;
  const auto cookie = answer.header("Set-Cookie").value_or("");
  const std::size_t eq = cookie.find('='), semi = cookie.find(';');
  if (eq != std::string::npos && semi != std::string::npos)
    out.token = cookie.substr(eq + 1, semi - eq - 1);
  auto json = parse_json(answer.body);
  if (json.ok() && json->contains("csrfToken")) out.csrf = (*json)["csrfToken"];
  return out;
}

Certificate make_portal_certificate(const std::filesystem::path& dir) {
  Certificate c;
  broker::test::make_certificate(dir, "portal", c.cert, c.key);
  return c;
}

}  // namespace zolt::portal::test
