/*
 * Answers read-only monitoring requests: each handler reads the shared state held in its context,
 * turns what it finds into JSON and replies 200, while a failed lookup or log query ends the
 * handler early with its error.
 */
#include "broker/broker.h"
#include "portal/routes.h"

namespace zolt::portal {

asio::awaitable<RouteResult> dashboard_route(RouteContext context) {
  // Only the principals have to be awaited; configuration and TLS state are read straight from
  // memory.
  ZOLT_CO_TRY(auto records, co_await context.state.credentials.list_principals());
  co_return json_response(200, dashboard_json(records, context.state.config(), context.state.tls));
}

asio::awaitable<RouteResult> connections_route(RouteContext context) {
  co_return json_response(200,
                          connection_snapshot_json(connection_snapshots(*context.state.broker)));
}

asio::awaitable<RouteResult> logs_route(RouteContext context) {
  const auto& query = context.request->query;
  // The day text reaches the file system only as the day number it parses to.
  ZOLT_CO_TRY(Json answer, log_store::query_logs(context.state.log_store, log_day_from(query),
                                                 log_query_from(query)));
  co_return json_response(200, answer);
}

}  // namespace zolt::portal
