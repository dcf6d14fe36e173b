// The principal routes: list, provision, update and delete principals.
#include "portal/router.h"
#include "portal/routes.h"

namespace zolt::portal {
namespace {

// Lists and changes principals through the credential service. The three writes keep one order:
// parse the body, check its required members, refuse a change that would demote, disable or delete
// the signed-in administrator, and only then call the store, so a refused request writes nothing.
// Each write passes context.actor along, and failures return as errors that the router turns into
// 400 replies.
constexpr std::string_view kInvalidPrincipal = "invalid principal JSON";
constexpr std::string_view kSelfDemotion =
    "the current administrator cannot be demoted or disabled from the portal";

// Identity is the pair: an account that shares only the client id or only the username with the
// session counts as another principal.
bool is_signed_in(const RouteContext& context, std::string_view client_id,
                  std::string_view username) {
  return client_id == context.session.client_id && username == context.session.username;
}

}  // namespace

asio::awaitable<RouteResult> list_principals_route(RouteContext context) {
  ZOLT_CO_TRY(auto records, co_await context.state.credentials.list_principals());
  Json array = Json::array();
  for (const auto& record : records) array.push_back(auth::principal_json(record));
  co_return json_response(200, array);
}

asio::awaitable<RouteResult> create_principal_route(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, kInvalidPrincipal));
  // The password is always generated here; a "password" member in the body is ignored.
  ZOLT_CO_TRY(SecretString password, generate_principal_password());
  ZOLT_CO_TRY(auth::PrincipalProvision provision, parse_principal_provision(body, password.str()));
  // The signed-in administrator may re-provision itself, but not out of its own portal.
  if (is_signed_in(context, provision.client_id, provision.username) &&
      (provision.principal_kind != "administrator" || !provision.enabled)) {
    co_return Error(std::string(kSelfDemotion));
  }
  ZOLT_CO_TRY_STATUS(
      co_await context.state.credentials.provision_principal(std::move(provision), context.actor));
  // Sent only after the store has accepted the principal, so no caller receives a password for one
  // that was not saved. The local copy is still intact because the provision was given its own.
  co_return json_response(201, Json{{"password", password.str()}});
}

asio::awaitable<RouteResult> update_principal_route(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, kInvalidPrincipal));
  ZOLT_CO_TRY(auth::PrincipalUpdate update, parse_principal_update(body));
  // A missing "enabled" counts as true, so an administrator's update of its own account may omit
  // it, while "enabled": false or a principalKind other than "administrator" is refused.
  if (is_signed_in(context, update.client_id, update.username) &&
      (update.principal_kind != "administrator" || !update.enabled)) {
    co_return Error(std::string(kSelfDemotion));
  }
  ZOLT_CO_TRY_STATUS(
      co_await context.state.credentials.update_principal(std::move(update), context.actor));
  co_return json_response(200, Json{{"ok", true}});
}

asio::awaitable<RouteResult> delete_principal_route(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, kInvalidPrincipal));
  ZOLT_CO_TRY(std::string client_id, required_string(body, "clientId"));
  ZOLT_CO_TRY(std::string username, required_string(body, "username"));
  // Must come before the store call, which moves both strings away.
  if (is_signed_in(context, client_id, username)) {
    co_return Error("the current administrator cannot be deleted from the portal");
  }
  ZOLT_CO_TRY_STATUS(co_await context.state.credentials.delete_principal(
      context.actor, std::move(client_id), std::move(username)));
  co_return json_response(200, Json{{"ok", true}});
}

namespace {

// All four rows share one path, so the method alone selects the handler.
constexpr Route kPrincipalRoutes[] = {
    {"GET", "/api/v1/principals", list_principals_route},
    {"POST", "/api/v1/principals", create_principal_route},
    {"PUT", "/api/v1/principals", update_principal_route},
    {"DELETE", "/api/v1/principals", delete_principal_route},
};

}  // namespace

std::span<const Route> principal_routes() {
  return kPrincipalRoutes;
}

}  // namespace zolt::portal
