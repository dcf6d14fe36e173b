// The principal and service routes: principals, services and services/generate.
#include "portal/router.h"
#include "portal/routes.h"

namespace zolt::portal {
namespace {

constexpr Route kPrincipalRoutes[] = {
    {"GET", "/api/v1/principals", list_principals_route},
    {"POST", "/api/v1/principals", create_principal_route},
    {"PUT", "/api/v1/principals", update_principal_route},
    {"DELETE", "/api/v1/principals", delete_principal_route},
    {"GET", "/api/v1/services", list_services_route},
    {"PUT", "/api/v1/services", save_service_route},
    {"DELETE", "/api/v1/services", delete_service_route},
    {"POST", "/api/v1/services/generate", generate_service_key_route},
};

}  // namespace

std::span<const Route> principal_routes() {
  return kPrincipalRoutes;
}

}  // namespace zolt::portal
