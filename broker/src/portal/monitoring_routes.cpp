// The monitoring routes: dashboard, connections, logs and the audit trail, the pieces they are
// made of, and the open health answer.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "broker/broker.h"
#include "broker/communication.h"
#include "broker/writer.h"
#include "portal/router.h"
#include "portal/routes.h"

namespace zolt::portal {

// Answers the read-only monitoring requests by gathering state, shaping it into JSON and wrapping
// it in a 200 response. Live connections come from the broker's in-memory sessions, principals and
// audit entries from the credential service, and log entries from the log store. Gathering and
// shaping sit in functions of their own, so the handlers only chain them, and an error from the
// store or the log query leaves through ZOLT_CO_TRY before a response is built. The table near the
// end binds each handler to its method and path for the router.
std::vector<ConnectionSnapshot> connection_snapshots(broker::BrokerState& state) {
  const std::vector<broker::SessionPtr> sessions = broker::session_handles(state);
  std::vector<ConnectionSnapshot> snapshots;
  snapshots.reserve(sessions.size());
  for (const auto& session : sessions) {
    const auth::PrincipalPtr principal = broker::principal_snapshot(*session);
    // A session that has not authenticated has no principal and is left out, so the result can be
    // shorter than the space reserved.
    if (!principal) continue;
    // Filled by position, so the order must follow the fields of ConnectionSnapshot: two swapped
    // strings would still compile. The last three values are placeholders that the steps below
    // replace.
    ConnectionSnapshot snapshot{session->connection_id,
                                principal->client_id,
                                principal->username,
                                principal->principal_kind,
                                broker::endpoint_text(session->remote_addr),
                                std::nullopt,
                                false,
                                0};
    // Each of the session's locks is taken alone: nesting them here would add an order that the
    // broker's own paths must then keep.
    {
      std::shared_lock peer_lock(session->udp_peer_mutex);
      if (session->udp_peer) snapshot.udp_remote = broker::endpoint_text(*session->udp_peer);
    }
    // Read between the two lock scopes with neither lock held. The snapshot is therefore not one
    // atomic view: a peer or a subscription may change between the steps.
    snapshot.encrypted = broker::session_key_ready(*session);
    {
      std::lock_guard subscriptions_lock(session->subscriptions_mutex);
      snapshot.subscription_count = session->subscriptions.size();
    }
    snapshots.push_back(std::move(snapshot));
  }
  // Ids compare as text, so "c10" comes before "c9".
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const ConnectionSnapshot& a, const ConnectionSnapshot& b) {
                     return a.connection_id < b.connection_id;
                   });
  return snapshots;
}

Json connection_snapshot_json(const std::vector<ConnectionSnapshot>& snapshots) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  Json array = Json::array();
  for (const auto& s : snapshots) {
    array.push_back({{"clientId", s.client_id},
                     {"connectionId", s.connection_id},
                     {"encrypted", s.encrypted},
                     {"principalKind", s.principal_kind},
                     {"subscriptionCount", s.subscription_count},
                     {"tcpRemote", s.tcp_remote},
                     {"udpRemote", s.udp_remote ? Json(*s.udp_remote) : Json(nullptr)},
                     {"username", s.username}});
  }
  return array;
}

// TLS is tested first, so the AES-only text is reached only with TLS off, and the last return only
// with both off.
std::string_view transport_text(const config::BrokerConfig& config) {
  // Validation admits only these four: the opt-in stands only with both TLS and AES off.
  if (config.tls.enabled) return config.encryption.enabled ? "TLS + ZOLT AES" : "TLS";
  if (config.encryption.enabled) return "ZOLT AES-only mode (TLS off)";
  return "Plaintext TCP/UDP (TLS and ZOLT AES off, insecure opt-in)";
}

std::string_view portal_text(bool portal_tls) {
  return portal_tls ? "HTTPS \u2014 TLS 1.3 with the portal certificate"
                    : "HTTP \u2014 private-network setup only";
}

Json dashboard_json(const std::vector<auth::PrincipalRecord>& principals,
                    const config::BrokerConfig& config, bool portal_tls) {
  // Five records of which two are disabled give enabledPrincipals 3 and principals 5.
  const auto enabled = std::count_if(principals.begin(), principals.end(),
                                     [](const auth::PrincipalRecord& p) { return p.enabled; });
  return {{"enabledPrincipals", static_cast<std::uint64_t>(enabled)},
          {"portal", portal_text(portal_tls)},
          {"principals", static_cast<std::uint64_t>(principals.size())},
          {"transport", transport_text(config)}};
}

std::string log_day_from(const std::map<std::string, std::string>& query) {
  const auto it = query.find("day");
  // A "day" that is present but empty is passed on as empty text; only an absent one falls back to
  // today.
  return it != query.end() ? it->second : log_store::today_log_day();
}

log_store::LogQuery log_query_from(const std::map<std::string, std::string>& query) {
  log_store::LogQuery filters;
  // Each row pairs a query key with a pointer to the field it fills, so one loop serves all
  // filters and a new filter needs one more row.
  const std::pair<const char*, std::optional<std::string> log_store::LogQuery::*> keys[] = {
      {"level", &log_store::LogQuery::level},
      {"client_id", &log_store::LogQuery::client_id},
      {"connection_id", &log_store::LogQuery::connection_id},
      {"principal_kind", &log_store::LogQuery::principal_kind},
      {"remote_ip", &log_store::LogQuery::remote_ip},
      {"request_id", &log_store::LogQuery::request_id},
      {"username", &log_store::LogQuery::username},
      {"search", &log_store::LogQuery::search},
  };
  for (const auto& [key, member] : keys) {
    if (const auto it = query.find(key); it != query.end()) filters.*member = it->second;
  }
  return filters;
}

asio::awaitable<RouteResult> dashboard_route(RouteContext context) {
  ZOLT_CO_TRY(auto records, co_await context.state.credentials.list_principals());
  co_return json_response(200, dashboard_json(records, context.state.config(), context.state.tls));
}

asio::awaitable<RouteResult> connections_route(RouteContext context) {
  co_return json_response(200,
                          connection_snapshot_json(connection_snapshots(*context.state.broker)));
}

asio::awaitable<RouteResult> logs_route(RouteContext context) {
  // The reference stays valid because the context, held in the coroutine frame, shares ownership
  // of the request.
  const auto& query = context.request->query;
  // The day text reaches the file system only as the day number it parses to.
  ZOLT_CO_TRY(Json answer, log_store::query_logs(context.state.log_store, log_day_from(query),
                                                 log_query_from(query)));
  co_return json_response(200, answer);
}

asio::awaitable<RouteResult> audit_route(RouteContext context) {
  ZOLT_CO_TRY(Json entries, co_await context.state.credentials.list_credential_audit());
  co_return json_response(200, entries);
}

namespace {

// The returned span points into this table, which has static storage and so outlives every
// request.
constexpr Route kMonitoringRoutes[] = {
    {"GET", "/api/v1/dashboard", dashboard_route},
    {"GET", "/api/v1/connections", connections_route},
    {"GET", "/api/v1/logs", logs_route},
    {"GET", "/api/v1/audit", audit_route},
};

}  // namespace

// Touches neither the store nor the broker, so a 200 says only that the portal itself is
// answering.
PortalResponse health_response() {
  return json_response(200, Json{{"ok", true}});
}

std::span<const Route> monitoring_routes() {
  return kMonitoringRoutes;
}

}  // namespace zolt::portal
