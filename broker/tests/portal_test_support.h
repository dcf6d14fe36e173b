// An in-process portal for the portal's socket tests: the in-process broker (a real store in a
// temporary directory), an administrator principal, a log store, and the portal listener on
// 127.0.0.1 port 0 with its own threads; plus a raw HTTP client that returns the exact bytes.
#pragma once

#include <gtest/gtest.h>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_test_support.h"
#include "portal/http.h"
#include "portal/portal.h"

namespace zolt::portal::test {

inline constexpr const char* kAdminClientId = "zolt-admin";
inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPassword = "first admin password";

// A response as read from the wire.
struct Answer {
  std::string raw;  // every byte the server sent before it closed
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  static Answer parse(std::string raw);
};

// Connects to 127.0.0.1:port (from `source` when given), sends `bytes`, reads until the server
// closes (10 s at most).
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         const char* source = nullptr);
// The same from the loopback address `source`, waiting up to a minute for the answer.
std::string raw_exchange_from(const std::string& source, std::uint16_t port,
                              const std::string& bytes);

class PortalHarness {
 public:
  // `tls` is the listener's [portal.tls]; `options.workers` is filled here. `sign_ins`, when
  // given, replaces the portal's own throttle of failed sign-ins.
  explicit PortalHarness(config::TlsConfig tls = {}, PortalListenerOptions options = {},
                         std::shared_ptr<SignInThrottle> sign_ins = nullptr);
  ~PortalHarness();

  std::uint16_t port() const { return port_; }
  broker::test::Broker& broker() { return *broker_; }
  const std::filesystem::path& sqlite_path() const { return broker_->sqlite_path(); }
  // The listener's result, once it has ended by itself (none after `timeout`).
  std::optional<Status> wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  Answer send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {});
  // `send` from another loopback address ("127.0.0.2").
  Answer send_from(const std::string& source, const std::string& method, const std::string& path,
                   const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {});

  // Signs in as the administrator; returns the session token and the CSRF token.
  struct SignedIn {
    std::string token;
    std::string csrf;
  };
  SignedIn sign_in(const std::string& password = kAdminPassword);

 private:
  std::unique_ptr<broker::test::Broker> broker_;
  asio::io_context io_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
  std::promise<Status> ended_;
  std::future<Status> ended_future_ = ended_.get_future();
  std::optional<asio::strand<asio::io_context::executor_type>> listener_strand_;
  std::uint16_t port_ = 0;
};

// A self-signed certificate and its key, made with the openssl command in `dir`.
struct Certificate {
  std::string cert;
  std::string key;
};
Certificate make_portal_certificate(const std::filesystem::path& dir);

}  // namespace zolt::portal::test
