// The portal router and how route groups join it.
//
// Open routes (GET "/", GET "/healthz", POST "/api/v1/login") need no session. Every other
// request needs the `zolt_portal` cookie of a live session (400 "Sign in to the administration
// portal" without it, 401 "Session expired" for a dead one); POST "/api/v1/logout" needs nothing
// more; every other method than exactly "GET" also needs the session's `x-csrf-token` (403 "CSRF
// validation failed"), checked before the route is matched. Then the method and path are looked
// up, exactly, in the groups' tables below; no match is 404 "Not found".
//
// A group is a table of `Route`s with its handlers in a file of its own, `<group>_routes.cpp`,
// returned by one function declared here, and listed in `find_route`. A handler gets the signed-in
// administrator, the request and the shared state by value, and returns an answer or an error; an
// error becomes 400
// {"error": outermost message} (`handle_portal_request`).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "common/error.h"
#include "common/json.h"
#include "portal/http.h"
#include "portal/portal.h"

namespace zolt::portal {

// What a guarded route is handed.
struct RouteContext {
  PortalState state;
  std::shared_ptr<const PortalRequest> request;
  auth::PortalSession session;  // the signed-in administrator
  std::string session_token;    // the cookie's token
  std::string actor;            // "portal:<clientId>:<username>", for every write's audit row
};

using RouteResult = Result<PortalResponse>;
using RouteHandler = asio::awaitable<RouteResult> (*)(RouteContext context);

struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
};

// ---- Route groups, one file each ---------------------------------------------------------

// me, account/password (account_routes.cpp). Logout is the router's own: it needs no CSRF token.
std::span<const Route> account_routes();
// principals (principal_routes.cpp).
std::span<const Route> principal_routes();
// services, services/generate (service_routes.cpp).
std::span<const Route> service_routes();
// settings (settings_routes.cpp).
std::span<const Route> settings_routes();
// dashboard, connections, logs, audit (monitoring_routes.cpp).
std::span<const Route> monitoring_routes();

// The open health answer: 200 {"ok":true} (monitoring_routes.cpp).
PortalResponse health_response();

// ---- The open account routes (account_routes.cpp) ----------------------------------------

asio::awaitable<RouteResult> login(PortalState state, std::shared_ptr<const PortalRequest> request);
asio::awaitable<RouteResult> logout(RouteContext context);

// ---- The router --------------------------------------------------------------------------

asio::awaitable<RouteResult> route_portal_request(PortalState state,
                                                  std::shared_ptr<const PortalRequest> request);
// The router's answer, or 400 {"error": outermost message} for its error. Never fails.
asio::awaitable<PortalResponse> handle_portal_request(PortalState state,
                                                      std::shared_ptr<const PortalRequest> request);

// ---- Helpers for routes ------------------------------------------------------------------

// The member must be a string not blank after trimming Unicode White_Space; returned untrimmed.
// Otherwise "<key> is required".
Result<std::string> required_string(const Json& object, std::string_view key);
// The value of cookie `name` in the `cookie` header: pieces split at ";" and trimmed; the first
// "name=" piece wins; its rest (possibly empty) undecoded. None without header or piece.
std::optional<std::string> find_cookie(const PortalRequest& request, std::string_view name);
// The request body as one JSON value, its nesting bounded before it is parsed; `failure` (the
// route's own message, never the reader's) when it does not parse.
Result<Json> parse_json_body(const PortalRequest& request, std::string_view failure);
// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> random_portal_token();

}  // namespace zolt::portal
