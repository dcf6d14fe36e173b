// The health answer and the monitoring and settings routes: dashboard, connections, settings,
// logs and audit.
#include "portal/router.h"

namespace zolt::portal {

PortalResponse health_response() {
  return json_response(200, Json{{"ok", true}});
}

std::span<const Route> monitoring_routes() {
  return {};
}

}  // namespace zolt::portal
