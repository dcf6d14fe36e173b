// The management service routes: list, save and delete services, and generate a service's key.
#include "portal/router.h"
#include "portal/routes.h"

namespace zolt::portal {
namespace {

constexpr std::string_view kInvalidService = "invalid service JSON";

}  // namespace

asio::awaitable<RouteResult> list_services_route(RouteContext context) {
  ZOLT_CO_TRY(Json services, co_await context.state.credentials.list_management_services());
  co_return json_response(200, services);
}

asio::awaitable<RouteResult> save_service_route(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, kInvalidService));
  ZOLT_CO_TRY_STATUS(
      co_await context.state.credentials.save_management_service(context.actor, std::move(body)));
  co_return json_response(200, Json{{"ok", true}});
}

asio::awaitable<RouteResult> delete_service_route(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, kInvalidService));
  ZOLT_CO_TRY(std::string service_id, required_string(body, "serviceId"));
  ZOLT_CO_TRY_STATUS(co_await context.state.credentials.delete_management_service(
      context.actor, std::move(service_id)));
  co_return json_response(200, Json{{"ok", true}});
}

asio::awaitable<RouteResult> generate_service_key_route(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, kInvalidService));
  // null stands for an empty object; the store then refuses the missing service id.
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) co_return Error(std::string(kInvalidService));
  ZOLT_CO_TRY(ServiceKeyPair pair, generate_service_key_pair());
  body["ed25519PublicKey"] = pair.public_key;
  // Only the public key is stored; this answer is the private key's one copy.
  ZOLT_CO_TRY_STATUS(
      co_await context.state.credentials.save_management_service(context.actor, std::move(body)));
  co_return json_response(201, Json{{"privateKeyPem", pair.private_key_pem.str()},
                                    {"servicePublicKey", pair.public_key}});
}

namespace {

constexpr Route kServiceRoutes[] = {
    {"GET", "/api/v1/services", list_services_route},
    {"PUT", "/api/v1/services", save_service_route},
    {"DELETE", "/api/v1/services", delete_service_route},
    {"POST", "/api/v1/services/generate", generate_service_key_route},
};

}  // namespace

std::span<const Route> service_routes() {
  return kServiceRoutes;
}

}  // namespace zolt::portal
