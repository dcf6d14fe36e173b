// The administration portal: a small HTTP/1.1 server (plain, or TLS 1.3 with the portal's own
// certificate) that answers exactly one request per connection with "Connection: close", the
// page at "/", and the JSON API under "/api/v1/" behind cookie sessions and CSRF tokens.
//
// `run_portal_listener` is the accept task; it spawns one task per connection, each bounded by a
// whole-request deadline. Connections whose request is not yet read and answered are admitted per
// address and in total (common/admission.h); one refused is closed at once. Routes reach the store
// only through `CredentialService`, the event log through the `LogStore` query and the broker
// through copies of session handles. Internals: http.h (the request, the response and the pure
// head parser), router.h (routes and how a group joins).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "auth/auth.h"
#include "common/admission.h"
#include "common/error.h"
#include "common/sign_in_throttle.h"
#include "config/config.h"
#include "log_store/log_store.h"

namespace asio::ssl {
class context;
}
namespace zolt::broker {
struct BrokerState;
}

namespace zolt::portal {

// What every route may use, shared read-only by all connections; copies share everything.
struct PortalState {
  log_store::LogStore log_store;
  auth::CredentialService credentials;
  std::shared_ptr<broker::BrokerState> broker;
  bool tls = false;  // [portal.tls] is enabled: every request arrives through TLS
  // Failed sign-ins by peer address, shared by every connection.
  std::shared_ptr<SignInThrottle> sign_ins = std::make_shared<SignInThrottle>();

  // The configuration the service started with (the broker state's copy).
  const config::BrokerConfig& config() const;
};

struct PortalListenerOptions {
  // A connection that has not delivered its whole request by then is closed without a reply;
  // writing the answer gets the same time again.
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(30);
  // Counts the connections whose request is not yet read and answered. The total stops at 512:
  // each may hold a head and a body of up to 1 MiB, and a browser needs a handful at a time.
  AdmissionLimits admission{.per_address = {64, 30, 128}, .total = {256, 30, 512}};
  // Connections are spread over these in turn; empty: the acceptor's own executor. Each must run
  // one handler at a time (a one-thread io_context or a strand).
  std::vector<asio::any_io_executor> workers;
};

// Accepts until a non-transient accept error, or until cancelled; transient ones (descriptors
// exhausted and the like) are logged as WARN and retried after a short pause. With
// `tls.enabled`, first loads the portal's TLS configuration: its failure ends the task before
// anything is accepted. An end by error is logged as WARN "ZOLT administration portal ended"
// and returned. Runs on the acceptor's executor; connection tasks are detached and outlive it.
asio::awaitable<Status> run_portal_listener(asio::ip::tcp::acceptor acceptor, config::TlsConfig tls,
                                            PortalState state, PortalListenerOptions options = {});

// TLS 1.3 only, no client certificate, every CERTIFICATE block of `certificate_file` and the
// first private key (PKCS#8, PKCS#1 or SEC1) of `private_key_file`. Errors: "open portal TLS
// certificate", "read portal TLS certificates", "open portal TLS private key", "read portal TLS
// private key", "portal TLS private key missing", "configure portal TLS 1.3".
Result<std::shared_ptr<asio::ssl::context>> load_portal_tls_config(const config::TlsConfig& tls);

}  // namespace zolt::portal
