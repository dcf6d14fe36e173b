// The health answer and the monitoring and settings routes: dashboard, connections, settings,
// logs and audit.
#include "portal/router.h"
#include "portal/routes.h"

namespace zolt::portal {
namespace {

constexpr Route kMonitoringRoutes[] = {
    {"GET", "/api/v1/dashboard", dashboard_route},
    {"GET", "/api/v1/connections", connections_route},
    {"GET", "/api/v1/settings", settings_read_route},
    {"PUT", "/api/v1/settings", settings_write_route},
    {"GET", "/api/v1/logs", logs_route},
    {"GET", "/api/v1/audit", audit_route},
};

}  // namespace

PortalResponse health_response() {
  return json_response(200, Json{{"ok", true}});
}

std::span<const Route> monitoring_routes() {
  return kMonitoringRoutes;
}

}  // namespace zolt::portal
