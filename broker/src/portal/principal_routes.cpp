// The principal and service routes: principals, services and services/generate.
#include "portal/router.h"

namespace zolt::portal {

std::span<const Route> principal_routes() {
  return {};
}

}  // namespace zolt::portal
