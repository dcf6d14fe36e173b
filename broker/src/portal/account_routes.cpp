// Sign-in, sign-out, the session's identity and the administrator's own password change.
#include <fmt/format.h>

#include <optional>

#include "common/event.h"
#include "common/secure.h"
#include "common/sign_in_throttle.h"
#include "portal/connection.h"
#include "portal/router.h"

namespace zolt::portal {
namespace {

// Handlers that turn an account request into calls on the credential store and the outcome into an
// answer. A refusal the user can act on, such as a wrong password, is an ordinary response, while
// a failed store call goes back as the error of the RouteResult. Signing in creates a session and
// two tokens; the other handlers work on the session already placed in the RouteContext. A handler
// that ends the session deletes it in the store first and only then tells the browser to drop the
// cookie.
constexpr std::string_view kClearCookie =
    "zolt_portal=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

// The token goes in verbatim, so it must hold no ";" or line break. 28800 seconds is 8 hours.
// Secure is added only for TLS requests, because a browser does not send such a cookie over plain
// HTTP. Name and Path must stay the same as in kClearCookie, or clearing would leave this cookie
// in place.
std::string session_cookie(std::string_view token, bool secure) {
  return fmt::format("zolt_portal={}; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800{}", token,
                     secure ? "; Secure" : "");
}

// A string member as sent; a member of another type counts as absent.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

PortalResponse cookie_only(std::uint16_t status, std::string cookie, std::string body = {}) {
  PortalResponse response;
  response.status = status;
  response.headers.emplace_back("Set-Cookie", std::move(cookie));
  response.body = std::move(body);
  return response;
}

// Answers from the context alone, without a store call. Page script cannot read the HttpOnly
// cookie, but it can fetch the CSRF token again here, for instance after a reload.
asio::awaitable<RouteResult> me(RouteContext context) {
  const auto& session = context.session;
  co_return json_response(200, Json{{"clientId", session.client_id},
                                    {"csrfToken", session.csrf_token},
                                    {"username", session.username}});
}

asio::awaitable<RouteResult> change_password(RouteContext context) {
  ZOLT_CO_TRY(Json body, parse_json_body(*context.request, "invalid password change JSON"));
  ZOLT_CO_TRY(std::string current, required_string(body, "currentPassword"));
  ZOLT_CO_TRY(std::string next, required_string(body, "newPassword"));
  ZOLT_CO_TRY(std::string confirm, required_string(body, "confirmPassword"));
  // Compared before the store is touched, and before `next` is moved away below.
  if (next != confirm) co_return error_response(400, "New passwords do not match");
  Status changed = co_await context.state.credentials.change_administrator_password(
      context.actor, context.session.client_id, context.session.username, std::move(current),
      std::move(next), context.session_token);
  if (!changed.ok()) co_return std::move(changed).error();
  // The password is changed; a failure from here is reported, but the new password holds.
  Status ended = co_await context.state.credentials.delete_portal_session(context.session_token);
  // On this path no clearing cookie is sent, so the browser still holds the session token although
  // the old password is gone.
  if (!ended.ok()) co_return std::move(ended).error();
  co_return cookie_only(204, std::string(kClearCookie));
}

constexpr Route kAccountRoutes[] = {
    {"GET", "/api/v1/me", me},
    {"POST", "/api/v1/account/password", change_password},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const Route> account_routes() {
  return kAccountRoutes;
}

// Both parameters are held by value because the coroutine suspends several times; the shared
// request must outlive each wait.
asio::awaitable<RouteResult> login(PortalState state,
                                   std::shared_ptr<const PortalRequest> request) {
  ZOLT_CO_TRY(Json body, parse_json_body(*request, "invalid login JSON"));
  // Missing members are no error here: {} becomes client "zolt-admin" with an empty name and
  // password, and takes the same path through throttle and verification as a wrong password.
  std::string client_id = string_member(body, "clientId").value_or("zolt-admin");
  std::string username = string_member(body, "username").value_or("");
  std::string password = string_member(body, "password").value_or("");
  // Every attempt from an address that keeps failing waits its turn, so guessing stays slow
  // however the attempts are spread over connections; the answer itself never changes.
  SignInThrottle& sign_ins = *state.sign_ins;
  co_await sign_ins.wait_turn(request->remote_address);
  auto verified = co_await state.credentials.verify_administrator_login(client_id, username,
                                                                        std::move(password));
  // An error means the check could not be made and is not counted against the address; only a
  // completed check that says no is recorded as a failure.
  if (!verified.ok()) co_return std::move(verified).error();
  if (!verified.value()) {
    // The time is taken after the wait and the check, so the failure is dated when it happened,
    // not when the request arrived.
    sign_ins.record_failure(request->remote_address, SignInThrottle::Clock::now());
    ZOLT_WARN(kTarget, "portal sign-in failed", {"client_id", client_id}, {"username", username},
              {"remote", request->remote});
    co_return error_response(401, "Invalid administrator credentials");
  }

  ZOLT_CO_TRY(std::string session_token, random_portal_token());
  ZOLT_CO_TRY(std::string csrf_token, random_portal_token());
  // The session is stored before the answer is built, so no browser receives a cookie for a
  // session that was not created. The session token leaves only in the cookie, the CSRF token only
  // in the body.
  Status created = co_await state.credentials.create_portal_session(client_id, username,
                                                                    session_token, csrf_token);
  if (!created.ok()) co_return std::move(created).error();
  auto text = write_compact_json(Json{{"csrfToken", csrf_token}, {"username", username}});
  if (!text.ok()) co_return std::move(text).error();
  co_return cookie_only(200, session_cookie(session_token, request->is_tls),
                        std::move(text).value());
}

asio::awaitable<RouteResult> logout(RouteContext context) {
  Status ended = co_await context.state.credentials.delete_portal_session(context.session_token);
  // If the deletion fails the cookie is kept, so the browser can still name the session and try
  // again.
  if (!ended.ok()) co_return std::move(ended).error();
  co_return cookie_only(204, std::string(kClearCookie));
}

}  // namespace zolt::portal
