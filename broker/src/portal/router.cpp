// The router: open routes, the session and CSRF checks, and dispatch to the route groups.
#include "portal/router.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "broker/broker.h"
#include "common/base64url.h"
#include "common/secure.h"
#include "common/text.h"

namespace zolt::portal {
namespace {

// Turns one parsed request into one response by passing it through gates in a fixed order: open
// paths, session cookie, session lookup, logout, CSRF token, then the route tables. A gate refuses
// either with a finished error response, which keeps its own status, or with an Error, which
// handle_portal_request turns into a 400. The context built after the lookup carries the session
// and the actor text into the handler. The cookie, body and token helpers stand apart from this
// path and keep no state.
constexpr std::string_view kSessionCookie = "zolt_portal";

// Length first, then every byte whatever the first difference, so that the time taken says
// nothing about how much of a guess was right.
bool csrf_matches(std::optional<std::string_view> sent, std::string_view expected) {
  // The size test also keeps CRYPTO_memcmp within both buffers, and a missing header yields false
  // before it is dereferenced.
  return sent && sent->size() == expected.size() &&
         CRYPTO_memcmp(sent->data(), expected.data(), expected.size()) == 0;
}

const Route* find_route(std::string_view method, std::string_view path) {
  // Groups are searched in this order and the first match wins. The result points into a group's
  // own table, not into this local array of spans.
  const std::array groups{account_routes(), principal_routes(), service_routes(), settings_routes(),
                          monitoring_routes()};
  for (const auto& group : groups)
    for (const Route& route : group)
      if (route.method == method && route.path == path) return &route;
  return nullptr;
}

}  // namespace

const config::BrokerConfig& PortalState::config() const {
  // Requires a non-null broker; the reference is valid only while that broker state lives.
  return broker->config;
}

std::optional<std::string> find_cookie(const PortalRequest& request, std::string_view name) {
  const auto header = request.header("cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, semicolon));
    // The strict size comparison makes the index of "=" valid, and the "=" itself stops a longer
    // name from matching: looking for "zolt_portal" in "zolt_portal2=x; zolt_portal=abc" skips the
    // first piece and returns "abc".
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  // A body that is an array, a number or null ends in the same error as a missing member.
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!is_blank(text)) return text;
    }
  }
  return Error::format("{} is required", key);
}

Result<Json> parse_json_body(const PortalRequest& request, std::string_view failure) {
  if (!json_text_nesting_within(request.body)) return Error(std::string(failure));
  auto parsed = parse_json(request.body);
  if (!parsed.ok()) return Error(std::string(failure));
  return std::move(parsed).value();
}

Result<std::string> random_portal_token() {
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters. The raw bytes are wiped
  // once the text form exists.
  ZOLT_TRY(auto bytes, random_array<32>());
  std::string token = base64url_encode(bytes);
  secure_wipe(bytes);
  return token;
}

asio::awaitable<RouteResult> route_portal_request(PortalState state,
                                                  std::shared_ptr<const PortalRequest> request) {
  const std::string& method = request->method;
  const std::string& path = request->path;
  if (method == "GET" && path == "/") co_return portal_page_response();
  if (method == "GET" && path == "/healthz") co_return health_response();
  if (method == "POST" && path == "/api/v1/login") co_return co_await login(state, request);

  std::optional<std::string> token = find_cookie(*request, kSessionCookie);
  if (!token) co_return Error("Sign in to the administration portal");
  // No session was ever made for an empty token; the store need not be asked.
  if (token->empty()) co_return error_response(401, "Session expired");
  // The lookup consumes its argument, so it gets a copy; the original token moves into the context
  // later.
  std::string lookup_token = *token;
  auto found = co_await state.credentials.lookup_portal_session(std::move(lookup_token));
  // Two outcomes are kept apart: a failed lookup is an error and becomes a 400, while a lookup
  // that succeeds but finds no session is a 401.
  if (!found.ok()) co_return std::move(found).error();
  if (!found.value()) co_return error_response(401, "Session expired");

  // The request is copied, not moved, because method and path still refer into it. The session is
  // moved out of the lookup result, so the actor text has to be built from the context.
  RouteContext context{state, request, std::move(*found.value()), std::move(*token), {}};
  context.actor = fmt::format("portal:{}:{}", context.session.client_id, context.session.username);
  if (method == "POST" && path == "/api/v1/logout") co_return co_await logout(std::move(context));
  // Before the route is looked up, so that an unsafe request learns nothing of which paths exist.
  if (method != "GET" && !csrf_matches(request->header("x-csrf-token"), context.session.csrf_token))
    co_return error_response(403, "CSRF validation failed");
  // A known path with an unlisted method also finds nothing: POST to /api/v1/dashboard with a
  // valid token gets 404.
  const Route* route = find_route(method, path);
  if (!route) co_return error_response(404, "Not found");
  co_return co_await route->handler(std::move(context));
}

asio::awaitable<PortalResponse> handle_portal_request(
    PortalState state, std::shared_ptr<const PortalRequest> request) {
  RouteResult result = co_await route_portal_request(std::move(state), std::move(request));
  if (result.ok()) co_return std::move(result).value();
  co_return error_response(400, result.error().message());
}

}  // namespace zolt::portal
