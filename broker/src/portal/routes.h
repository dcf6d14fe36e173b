// The route handlers behind the sign-in for principals, management services and their keys, the
// dashboard, the connected clients, the settings, the event log and the audit trail, and the pure
// pieces they are made of (body rules, generated secrets, snapshots). Each group's table and
// handlers stand together in its own `<group>_routes.cpp` (router.h lists the groups).
//
// Store work runs on the blocking pool through the `CredentialService` facades; nothing the
// routes do blocks the calling worker except the log query's read of a past day's file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "common/error.h"
#include "common/json.h"
#include "common/secure.h"
#include "log_store/log_store.h"
#include "portal/router.h"

namespace zolt::portal {

// ---- Principal bodies --------------------------------------------------------------------

// One element of `deliveryGrants`; none unless it is an object whose `topicFilter` is a string.
std::optional<auth::DeliveryGrant> parse_delivery_grant(const Json& element);
// The body of PUT /api/v1/principals; fails only with "... is required".
Result<auth::PrincipalUpdate> parse_principal_update(const Json& body);
// The body of POST /api/v1/principals with the generated password.
Result<auth::PrincipalProvision> parse_principal_provision(const Json& body, std::string password);

// ---- Generated secrets -------------------------------------------------------------------

// 24 random bytes as 32 base64url characters.
Result<SecretString> generate_principal_password();

struct ServiceKeyPair {
  std::string public_key;        // 43 base64url characters
  SecretString private_key_pem;  // PKCS#8 v2 "PRIVATE KEY", CRLF line ends
};
// An Ed25519 key from the operating system's random source. When encoding fails: "encode Ed25519
// PKCS#8 private key".
Result<ServiceKeyPair> generate_service_key_pair();

// ---- Monitoring --------------------------------------------------------------------------

// One authenticated client connection as the portal shows it.
struct ConnectionSnapshot {
  std::string connection_id;
  std::string client_id;
  std::string username;
  std::string principal_kind;
  std::string tcp_remote;
  std::optional<std::string> udp_remote;  // none while no UDP peer is bound
  bool encrypted = false;                 // ZOLT record keys installed; TLS alone does not count
  std::uint64_t subscription_count = 0;
};

// The authenticated sessions of the registry, sorted by connection id. The registry is locked only
// while its handles are copied; each session is then read under its own locks, one at a time.
std::vector<ConnectionSnapshot> connection_snapshots(broker::BrokerState& state);
Json connection_snapshot_json(const std::vector<ConnectionSnapshot>& snapshots);

// What the clients' listener runs, as the Overview names it: "TLS + ZOLT AES", "TLS", "ZOLT
// AES-only mode (TLS off)" or "Plaintext TCP/UDP (TLS and ZOLT AES off, insecure opt-in)".
std::string_view transport_text(const config::BrokerConfig& config);
// The portal's scheme: "HTTPS — ..." with [portal.tls], else "HTTP — private-network setup only".
std::string_view portal_text(bool portal_tls);
// {"enabledPrincipals", "portal", "principals", "transport"} of a principal listing and the
// configuration the service runs.
Json dashboard_json(const std::vector<auth::PrincipalRecord>& principals,
                    const config::BrokerConfig& config, bool portal_tls);

// The day text of GET /api/v1/logs: "day" as given, today's UTC day when it is absent.
std::string log_day_from(const std::map<std::string, std::string>& query);
// Its filters: each key present sets its filter (an empty value to the empty text); other keys are
// ignored.
log_store::LogQuery log_query_from(const std::map<std::string, std::string>& query);

// ---- Handlers (each in its group's file) ------------------------------------------------

asio::awaitable<RouteResult> list_principals_route(RouteContext context);
asio::awaitable<RouteResult> create_principal_route(RouteContext context);
asio::awaitable<RouteResult> update_principal_route(RouteContext context);
asio::awaitable<RouteResult> delete_principal_route(RouteContext context);

// The store's service objects pass through unchanged; key generation sets `ed25519PublicKey`.
asio::awaitable<RouteResult> list_services_route(RouteContext context);
asio::awaitable<RouteResult> save_service_route(RouteContext context);
asio::awaitable<RouteResult> delete_service_route(RouteContext context);
asio::awaitable<RouteResult> generate_service_key_route(RouteContext context);

asio::awaitable<RouteResult> dashboard_route(RouteContext context);
asio::awaitable<RouteResult> connections_route(RouteContext context);
asio::awaitable<RouteResult> logs_route(RouteContext context);
// The file's configuration with both static keys null; a save answers `restartRequired` true.
asio::awaitable<RouteResult> settings_read_route(RouteContext context);
asio::awaitable<RouteResult> settings_write_route(RouteContext context);
asio::awaitable<RouteResult> audit_route(RouteContext context);

}  // namespace zolt::portal
