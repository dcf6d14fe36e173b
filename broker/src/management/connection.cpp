// The listener, the per-connection task and the login that leads into the request loop.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "common/base64url.h"
#include "common/event.h"
#include "common/os_error.h"
#include "common/secure.h"
#include "common/text.h"
#include "common/x25519.h"
#include "management/cipher.h"
#include "management/login.h"
#include "management/management.h"
#include "management/operations.h"
#include "management/stream.h"
#include "protocol/protocol.h"

namespace zolt::management {
namespace {

// Makes an awaited operation hand back its error code as a value, so a failed accept or wait is
// tested in place and does not throw.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

void log_rejected(const std::string& remote, const std::string& error) {
  ZOLT_WARN(kManagementTarget, "ZOLT management connection rejected", {"remote", remote},
            {"error", error});
}

// The login: greeting, the signed line, the service row, the session key and the first frame.
// Returns the authenticated service and the connection's cipher.
struct LoggedIn {
  auth::ManagementService service;
  // Empty only until the session key exists: login fills it before it returns success, which is
  // why the request loop dereferences it unchecked.
  std::optional<ManagementCipher> cipher;
};

// The random challenge is made anew for each login and goes into both the signed transcript and
// the key derivation, so a signature made for one connection does not verify on another. The
// service row has to be loaded before the signature can be checked, because it holds the public
// key.
asio::awaitable<Result<LoggedIn>> login(ManagementStream& stream,
                                        const config::ManagementConfig& config,
                                        const auth::CredentialService& credentials) {
  ZOLT_CO_TRY(std::optional<config::StaticKey> key, config.decode_static_key());
  if (!key) co_return Error("management static private key missing");
  ZOLT_CO_TRY(auto challenge_bytes, random_array<32>());
  const std::string challenge = base64url_encode(challenge_bytes);
  const std::string broker_public = x25519_public_key_b64url(key->bytes);

  const auto write_timeout = seconds_duration(config.authentication_timeout_seconds);
  ZOLT_CO_TRY_STATUS(co_await stream.write_all(management_greeting_line(broker_public, challenge),
                                               deadline_after(write_timeout)));

  // Starts only after the greeting is written, so writing and reading each get the full timeout:
  // with 10 seconds configured, the two together may take up to 20.
  const Deadline deadline = deadline_after(seconds_duration(config.authentication_timeout_seconds));
  ZOLT_CO_TRY(std::string line, co_await stream.read_line(config.max_request_bytes, deadline));
  if (!is_valid_utf8(line)) co_return Error("stream did not contain valid UTF-8");
  ZOLT_CO_TRY(Json request, parse_management_auth(line));
  ZOLT_CO_TRY(std::string service_id, protocol::require_str_field(request, "serviceId"));

  // The lookup consumes its argument, while service_id is needed again for the transcript and the
  // first frame.
  std::string lookup_id = service_id;
  ZOLT_CO_TRY(std::optional<auth::ManagementService> found,
              co_await credentials.load_management_service(std::move(lookup_id)));
  // An unknown service and a disabled one end with the same error, before the signature is looked
  // at.
  if (!found || !found->enabled) co_return Error("management service is not allowed");

  ZOLT_CO_TRY(std::int64_t timestamp, management_timestamp(request));
  // The same timestamp goes into the transcript below, so a client line replayed with a newer time
  // fails the signature check.
  ZOLT_CO_TRY_STATUS(check_clock_skew(timestamp, unix_time_seconds()));
  ZOLT_CO_TRY(std::string client_public, protocol::require_str_field(request, "clientPublicKey"));
  ZOLT_CO_TRY(std::string salt, protocol::require_str_field(request, "salt"));
  ZOLT_CO_TRY(std::string signature, protocol::require_str_field(request, "signature"));

  // Rebuilt from the received fields and the challenge held here, so the client never gets to
  // state which challenge it signed.
  const std::string transcript =
      management_auth_transcript(service_id, challenge, timestamp, client_public, salt);
  // Must precede the derivation: the transcript covers client_public and salt, so the key is
  // agreed only with values the service has signed.
  ZOLT_CO_TRY_STATUS(verify_service_signature(*found, transcript, signature));
  ZOLT_CO_TRY(SecretBytes material,
              derive_management_session_key(key->bytes, client_public, salt, challenge));

  LoggedIn out{std::move(*found), std::nullopt};
  // A fixed-size span made from a bare pointer checks nothing, so this relies on the derivation
  // returning 40 bytes, the value of kKeyMaterialSize.
  out.cipher.emplace(
      std::span<const std::uint8_t, kKeyMaterialSize>(material.data(), kKeyMaterialSize),
      CipherRole::kBroker);
  // The success reply is already encrypted: a client that can open it knows both sides derived the
  // same key.
  Json first{{"ok", true}, {"serviceId", service_id}};
  ZOLT_CO_TRY_STATUS(co_await write_management_frame(
      stream, *out.cipher, std::move(first), seconds_duration(config.request_timeout_seconds)));
  co_return std::move(out);
}

asio::awaitable<Status> handle_management_connection(asio::ip::tcp::socket socket,
                                                     std::string remote,
                                                     config::ManagementConfig config,
                                                     auth::CredentialService credentials,
                                                     AdmissionTicket ticket) {
  ManagementStream stream(std::move(socket));
  ZOLT_CO_TRY(LoggedIn session, co_await login(stream, config, credentials));
  // Admission limits connections that are still waiting for login, so an authenticated session
  // gives its place back here and does not hold it for its whole life.
  ticket.release();
  ZOLT_INFO(kManagementTarget, "ZOLT management service authenticated", {"remote", remote},
            {"service_id", session.service.service_id});
  const auto timeout = seconds_duration(config.request_timeout_seconds);
  // Strictly one request at a time: the reply is written before the next read, so the cipher is
  // never used by two operations at once and replies leave in sequence order.
  for (;;) {
    ZOLT_CO_TRY(
        std::optional<Json> request,
        co_await read_management_frame(stream, *session.cipher, config.max_request_bytes, timeout));
    // No request and no error ends the session with an OK status, so the caller logs nothing.
    if (!request) co_return Status{};
    Json reply =
        co_await handle_management_request(std::move(*request), session.service, credentials);
    ZOLT_CO_TRY_STATUS(
        co_await write_management_frame(stream, *session.cipher, std::move(reply), timeout));
  }
}

}  // namespace

// Last stop for a connection's errors: the coroutine is spawned detached, so a failed status or an
// exception that left it would go unseen. Both become one log line here, including failures that
// come after the login.
asio::awaitable<void> run_management_connection(asio::ip::tcp::socket socket, std::string remote,
                                                config::ManagementConfig config,
                                                auth::CredentialService credentials,
                                                AdmissionTicket ticket) {
  std::string error;
  try {
    // remote is copied, not moved, because the log line at the end still needs it.
    Status status = co_await handle_management_connection(
        std::move(socket), remote, std::move(config), std::move(credentials), std::move(ticket));
    if (status.ok()) co_return;
    error = status.error().message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  log_rejected(remote, error);
}

// Loops until accept fails for good and returns that error; what happens on a single connection
// does not reach this coroutine's result.
asio::awaitable<Error> run_management_listener(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                               config::ManagementConfig config,
                                               auth::CredentialService credentials) {
  auto admission = Admission::create("management connections awaiting login");
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await listener->async_accept(peer, kTuple);
    if (ec) {
      // Exhausted descriptors or buffers say nothing about the listener: wait them out briefly
      // instead of ending the management API for the rest of the process's life.
      if (ec == asio::error::operation_aborted || !is_transient_accept_error(ec))
        co_return Error(ec.message());
      ZOLT_WARN(kManagementTarget, "ZOLT management accept failed; retrying",
                {"error", error_from_code(ec).message()});
      // Without the pause the loop could spin, as accept may fail again at once while the shortage
      // lasts. The result of the wait is ignored: either way the next step is another accept.
      asio::steady_timer pause(listener->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::string remote = endpoint_text(peer);
    auto admitted = admission->admit(peer.address());
    if (!admitted.admitted()) {
      std::error_code ignored;
      socket.close(ignored);
      // A refusal is logged only when admission returns a non-zero count, which the line reports
      // as "refused".
      if (admitted.warn_refusals > 0) {
        ZOLT_WARN(kManagementTarget, "ZOLT management connection rejected", {"remote", remote},
                  {"error", admitted.refusal}, {"refused", admitted.warn_refusals});
      }
      continue;
    }
    // Fetched beforehand because function arguments are evaluated in no fixed order: inside the
    // call below, the socket might already have been moved from.
    auto executor = socket.get_executor();
    // config and credentials are copied for each connection, so the detached coroutine does not
    // depend on this one staying alive.
    asio::co_spawn(executor,
                   run_management_connection(std::move(socket), std::move(remote), config,
                                             credentials, std::move(admitted.ticket)),
                   asio::detached);
  }
}

}  // namespace zolt::management
