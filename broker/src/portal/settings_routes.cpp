// The settings routes: the stored configuration, read and saved.
#include "config/config.h"
#include "portal/router.h"
#include "portal/routes.h"

namespace zolt::portal {

asio::awaitable<RouteResult> settings_read_route(RouteContext context) {
  ZOLT_CO_TRY(config::BrokerConfig stored,
              co_await context.state.credentials.lookup_runtime_configuration());
  ZOLT_CO_TRY(Json form, stored.to_json());
  co_return json_response(200, form);
}

asio::awaitable<RouteResult> settings_write_route(RouteContext context) {
  // The configuration reader keeps its own stack, so deep nesting in skipped members is safe.
  ZOLT_CO_TRY(config::BrokerConfig submitted,
              config::BrokerConfig::from_json(context.request->body));
  ZOLT_CO_TRY_STATUS(co_await context.state.credentials.save_runtime_configuration(
      std::move(submitted), context.actor));
  // The running service keeps the configuration it started with.
  co_return json_response(200, Json{{"ok", true}, {"restartRequired", true}});
}

namespace {

constexpr Route kSettingsRoutes[] = {
    {"GET", "/api/v1/settings", settings_read_route},
    {"PUT", "/api/v1/settings", settings_write_route},
};

}  // namespace

std::span<const Route> settings_routes() {
  return kSettingsRoutes;
}

}  // namespace zolt::portal
