// An in-process broker for the broker core's integration tests: a real credential store in a
// temporary directory, the broker state, an accept loop on 127.0.0.1 port 0 and the UDP
// listener, run by a small thread pool. Clients are the blocking test client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "broker/broker.h"
#include "common/blocking_pool.h"
#include "config/config.h"
#include "protocol/protocol.h"
#include "support/zolt_client.h"

namespace zolt::broker::test {

enum class Mode { kPlain, kAesOnly, kTls, kTlsSealed };

struct Principal {
  std::string client_id;
  std::string username;
  std::string password = "secret-password";
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  std::vector<auth::DeliveryGrant> grants;  // empty: one broadcast grant per subscribe filter
  std::optional<std::uint64_t> max_payload_bytes;
};

class Broker {
 public:
  // `tweak` may change the configuration before the broker starts.
  explicit Broker(Mode mode, std::vector<Principal> principals = {},
                  std::function<void(config::BrokerConfig&)> tweak = {});
  ~Broker();

  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  BrokerState& state() { return *state_; }
  const std::shared_ptr<BrokerState>& state_ptr() { return state_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& sqlite_path() const { return sqlite_path_; }
  const std::string& certificate() const { return cert_; }
  Mode mode() const { return mode_; }

  zolt::test::ClientOptions options() const;
  // A connected client; fails the test when the connection fails.
  std::unique_ptr<zolt::test::ZoltClient> connect();
  // A connected client after Hello, keys and Auth as the mode requires.
  std::unique_ptr<zolt::test::ZoltClient> login(const Principal& p);

  // Runs a store change through the credential service (clears the cache, bumps the revision).
  Status update_principal(const auth::PrincipalUpdate& update);
  Status delete_principal(const std::string& client_id, const std::string& username);

  // The blocking pool that the credential service runs its store work on.
  BlockingPool& pool();
  std::size_t session_count();
  // Polls until `pred` holds (or about five seconds pass).
  bool eventually(const std::function<bool()>& pred);

 private:
  Mode mode_;
  std::filesystem::path dir_;
  std::filesystem::path sqlite_path_;
  std::string cert_;
  std::unique_ptr<struct Runtime> runtime_;
  std::shared_ptr<BrokerState> state_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
};

// The bytes of one unsealed record at generous limits, for tests that write raw bytes to a socket;
// fails the test (and returns nothing) when it cannot be encoded.
std::string plain_record(protocol::RecordType type, Json header, std::string_view payload = "",
                         protocol::Magic magic = protocol::kStreamMagic);

// Makes a self-signed certificate and key (PEM) in `dir` with the openssl command.
void make_certificate(const std::filesystem::path& dir, const std::string& name, std::string& cert,
                      std::string& key);

}  // namespace zolt::broker::test
