// The broker core: client sessions over TCP or TLS 1.3, the record dispatcher, AES-only key
// agreement, subscriptions with broadcast and shared delivery, routing and fan-out, and the UDP
// listener, all around one shared BrokerState (broker/state.h: its maps, Session and locks).
//
// Run time: a connection runs on its socket's executor, which must run one handler at a time (an
// io_context of one thread, or a strand); its reader and writer both run there. Shared maps sit
// behind std::mutex / std::shared_mutex held only in short synchronous sections. Store work runs on
// the credential service's blocking pool. Errors are returned; library exceptions stop here.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "broker/state.h"
#include "common/admission.h"
#include "common/error.h"
#include "common/x25519.h"
#include "config/config.h"

namespace asio::ssl {
class context;
}

namespace zolt::broker {

// The client listener's TLS 1.3-only server configuration from the PEM files of [tls]. Errors:
// "open TLS certificate", "read TLS certificates", "open TLS private key", "read TLS private
// key", "TLS private key missing", "configure TLS 1.3".
Result<std::shared_ptr<asio::ssl::context>> build_tls_server_config(const config::TlsConfig& tls);
// The same for any TLS section, the messages naming `what` in place of "TLS" ("portal TLS" gives
// "open portal TLS certificate", ..., "portal TLS private key missing", "configure portal TLS
// 1.3").
Result<std::shared_ptr<asio::ssl::context>> build_tls13_server_config(const config::TlsConfig& tls,
                                                                      std::string_view what);

// The body of one accepted connection's task: runs the session to its end on the socket's
// executor (see above) and logs WARN "ZOLT TCP session ended with error" (target "zolt_broker")
// when it fails. Never throws. Spawn it detached: co_spawn(executor, run_tcp_connection(...),
// asio::detached). `ticket` is released when the session authenticates, else dropped at its end.
asio::awaitable<void> run_tcp_connection(std::shared_ptr<BrokerState> state,
                                         asio::ip::tcp::socket socket,
                                         asio::ip::tcp::endpoint remote,
                                         AdmissionTicket ticket = {});

// Receives and handles datagrams until a receive fails, and returns that failure. Bad datagrams
// are dropped with a DEBUG event.
asio::awaitable<Error> run_udp_listener(std::shared_ptr<BrokerState> state,
                                        std::shared_ptr<asio::ip::udp::socket> socket);

// Copies of the live sessions' handles, in the registry's order. The registry's read lock is held
// only while they are copied, so the caller may then lock and examine each session.
std::vector<SessionPtr> session_handles(BrokerState& state);

// Empties, one lock at a time, the registry, the UDP associations, the pending deliveries and the
// group positions. Stops no task; resume entries, cursors and retained logs stay.
void shutdown_broker(BrokerState& state);

// The 43-character base64url X25519 public key of a static private key (common/x25519.h).
using zolt::x25519_public_key_b64url;

}  // namespace zolt::broker
