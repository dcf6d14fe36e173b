// The portal over real sockets on 127.0.0.1 with a real store: exact answers, the session and
// CSRF rules, sign-in and the password change, HTTPS, and the listener's limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "auth_test_support.h"
#include "portal/connection.h"
#include "portal_test_support.h"
#include "support/event_sink.h"
#include "support/python.h"
#include "support/sockets.h"

namespace zolt::portal::test {
namespace {

using zolt::test::ScopedEventSink;

// Starts with "; " so that it can follow the token directly. 28800 seconds are 8 hours. The
// attribute order matters, as the tests compare the text and not the parsed attributes.
constexpr const char* kHttpCookie = "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800";
// An empty value with Max-Age=0 makes a browser drop the cookie at once.
constexpr const char* kClearCookie = "zolt_portal=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

std::string cookie(const std::string& token) {
  return "zolt_portal=" + token;
}

// A plain socket held open by the test, to play a slow or idle client.
// A plain socket held open by the test, to play a slow or idle client.
class Idle {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
  // compile in a constructor. After a failed connect the test goes on with a bad descriptor and
  // reports further failures.
  explicit Idle(std::uint16_t port) : fd_(zolt::test::connect_loopback(port)) { EXPECT_GE(fd_, 0); }
  ~Idle() { ::close(fd_); }
  // The portal may already have closed its end. MSG_NOSIGNAL turns the SIGPIPE that would kill the
  // test process into an error return, which is ignored here.
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Closes only the sending half: the portal reads end of stream, while the test can still read an
  // answer.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  std::string until_closed() { return zolt::test::read_until_closed(fd_); }

 private:
  int fd_;
};

class PortalExchangeTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own harness. The tests
  // rely on this when they count session rows or change the administrator's password.
  PortalHarness portal_;
};

TEST_F(PortalExchangeTest, OpenRoutesAndExactAnswers) {
  // The query string takes no part in choosing the route. The raw comparison also fixes the header
  // order and the length: {"ok":true} is 11 bytes.
  Answer health = portal_.send("GET", "/healthz?probe=1");
  EXPECT_EQ(health.raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Type: application/json; charset=utf-8\r\n"
            "\r\n{\"ok\":true}");
  Answer page = portal_.send("GET", "/?tab=principals");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  const auto session = portal_.sign_in();
  // The request carries the cookie but no X-CSRF-Token and still gets 204, so sign-out is answered
  // ahead of the token check that other unsafe methods meet in the matrix below.
  Answer logout = portal_.send("POST", "/api/v1/logout", "", {{"Cookie", cookie(session.token)}});
  EXPECT_EQ(logout.raw,
            std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n"
                        "X-Content-Type-Options: nosniff\r\nSet-Cookie: ") +
                kClearCookie + "\r\n\r\n");
  // The same cookie is sent again after the sign-out, so the 401 shows that the session ended in
  // the store and not just in the browser.
  Answer missing = portal_.send("GET", "/api/v1/me", "", {{"Cookie", cookie(session.token)}});
  EXPECT_EQ(missing.raw,
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 27\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Type: application/json; charset=utf-8\r\n"
            "\r\n{\"error\":\"Session expired\"}");
}

TEST_F(PortalExchangeTest, SessionAndCsrfMatrix) {
  const auto session = portal_.sign_in();
  // A second session of the same administrator, used for two things: its cookie once it has
  // expired, and its CSRF token as one that belongs to another session.
  const auto expired = portal_.sign_in();
  // The row is found by its CSRF token because the store holds only a hash of the session token.
  // It is aged by one second past its end and not deleted, so the 401 must come from the expiry
  // check and not from a missing row.
  auth::test::query(portal_.sqlite_path(),
                    "UPDATE zolt_portal_sessions SET expires_at = unixepoch() - 1 WHERE "
                    "csrf_token = '" +
                        expired.csrf + "'");
  const std::string good = cookie(session.token);
  struct Case {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;  // empty: not an error answer
  };
  // The cases follow the order of the checks: no cookie gives 400; a cookie that is empty, unknown
  // or expired gives 401; an unsafe method without this session's token gives 403; only then can
  // an unknown route give 404. Methods are compared with case, so "get" counts as unsafe, and HEAD
  // needs the token as well and then finds no route.
  const Case cases[] = {
      {"GET", "/api/v1/me", {}, 400, "Sign in to the administration portal"},
      {"POST", "/api/v1/logout", {}, 400, "Sign in to the administration portal"},
      {"GET", "/api/v1/me", {{"Cookie", "zolt_portal="}}, 401, "Session expired"},
      {"GET", "/api/v1/me", {{"Cookie", cookie(expired.token)}}, 401, "Session expired"},
      {"GET", "/api/v1/me", {{"Cookie", cookie(session.token + "x")}}, 401, "Session expired"},
      {"GET", "/api/v1/me", {{"Cookie", "theme=dark;  " + good + " ; x=1"}}, 200, ""},
      {"GET", "/api/v1/nowhere", {{"Cookie", good}}, 404, "Not found"},
      // Unsafe methods need the token before any route is matched.
      {"PUT", "/api/v1/nowhere", {{"Cookie", good}}, 403, "CSRF validation failed"},
      {"PUT",
       "/api/v1/nowhere",
       {{"Cookie", good}, {"X-CSRF-Token", session.csrf}},
       404,
       "Not found"},
      {"PUT",
       "/api/v1/nowhere",
       {{"Cookie", good}, {"x-csrf-token", session.csrf + "A"}},
       403,
       "CSRF validation failed"},
      {"PUT",
       "/api/v1/nowhere",
       {{"Cookie", good}, {"x-csrf-token", expired.csrf}},
       403,
       "CSRF validation failed"},
      {"get", "/api/v1/me", {{"Cookie", good}}, 403, "CSRF validation failed"},
      {"HEAD", "/api/v1/me", {{"Cookie", good}, {"x-csrf-token", session.csrf}}, 404, "Not found"},
      {"POST", "/api/v1/account/password", {{"Cookie", good}}, 403, "CSRF validation failed"},
      {"POST", "/", {}, 400, "Sign in to the administration portal"},
  };
  for (const auto& c : cases) {
    Answer answer = portal_.send(c.method, c.path, "", c.headers);
    // EXPECT lets the remaining cases run after a failure; the method, path and raw answer tell
    // which one broke.
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << "\n" << answer.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})") << c.path;
    }
  }
}

TEST_F(PortalExchangeTest, SignInMeAndSignOut) {
  struct Refused {
    std::string body;
    int status;
    std::string error;
  };
  // Text that does not parse gives 400, while a readable object with wrong or missing credentials
  // gives 401. The last body has 200 balanced brackets and is still answered like the truncated
  // one.
  const Refused refused[] = {
      {"", 400, "invalid login JSON"},
      {"{\"username\":", 400, "invalid login JSON"},
      {"{}", 401, "Invalid administrator credentials"},  // zolt-admin with empty name and password
      {R"({"username":"admin","password":"wrong password!"})", 401,
       "Invalid administrator credentials"},
      {R"({"clientId":"other","username":"admin","password":"first admin password"})", 401,
       "Invalid administrator credentials"},
      {std::string(200, '[') + std::string(200, ']'), 400, "invalid login JSON"},
  };
  for (const auto& r : refused) {
    Answer answer = portal_.send("POST", "/api/v1/login", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, R"({"error":")" + r.error + R"("})") << r.body;
    EXPECT_FALSE(answer.header("Set-Cookie")) << r.body;
  }
  // Must run before the successful sign-in below, which adds a row. Zero shows that a refused
  // sign-in leaves no session behind.
  EXPECT_EQ(auth::test::scalar(portal_.sqlite_path(), "SELECT count(*) FROM zolt_portal_sessions"),
            "0");

  // A clientId of another type counts as absent: the default "zolt-admin" signs in.
  Answer login =
      portal_.send("POST", "/api/v1/login",
                   R"({"clientId":7,"username":"admin","password":"first admin password"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  // The sign-in answer has a JSON body but no Content-Type, unlike /healthz.
  EXPECT_FALSE(login.header("Content-Type"));
  const std::string set_cookie = login.header("Set-Cookie").value_or("");
  // Fatal, because the token is cut out by position below: "zolt_portal=" takes 12 characters and
  // the token the next 43. With another length substr would return part of an attribute or miss
  // part of the token.
  ASSERT_EQ(set_cookie.size(), std::string("zolt_portal=").size() + 43 + std::strlen(kHttpCookie));
  EXPECT_TRUE(set_cookie.starts_with("zolt_portal=")) << set_cookie;
  EXPECT_TRUE(set_cookie.ends_with(kHttpCookie)) << set_cookie;
  const std::string token = set_cookie.substr(12, 43);
  auto body = parse_json(login.body);
  ASSERT_TRUE(body.ok()) << login.body;
  const std::string csrf = (*body)["csrfToken"];
  EXPECT_EQ(csrf.size(), 43u);
  // The two values must differ: the cookie is HttpOnly and hidden from scripts, while the CSRF
  // token is handed to the page in the body.
  EXPECT_NE(csrf, token);
  // Compared as text, so the key order counts too; the JSON type writes keys sorted, csrfToken
  // before username.
  EXPECT_EQ(login.body, R"({"csrfToken":")" + csrf + R"(","username":"admin"})");
  // The store keeps the token's hash, never the token.
  EXPECT_EQ(auth::test::scalar(portal_.sqlite_path(),
                               "SELECT count(*) FROM zolt_portal_sessions WHERE token_hash = '" +
                                   auth::portal_token_hash(token) + "'"),
            "1");

  Answer me = portal_.send("GET", "/api/v1/me", "", {{"Cookie", cookie(token)}});
  EXPECT_EQ(me.status, 200);
  // The CSRF token is the one given at sign-in, so a page that has only the cookie left can get it
  // back from here.
  EXPECT_EQ(me.body,
            R"({"clientId":"zolt-admin","csrfToken":")" + csrf + R"(","username":"admin"})");

  Answer logout = portal_.send("POST", "/api/v1/logout", "", {{"Cookie", cookie(token)}});
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(logout.header("Set-Cookie"), kClearCookie);
  EXPECT_EQ(portal_.send("GET", "/api/v1/me", "", {{"Cookie", cookie(token)}}).status, 401);
  // Signing out again with the dead token needs a live session first.
  EXPECT_EQ(portal_.send("POST", "/api/v1/logout", "", {{"Cookie", cookie(token)}}).status, 401);
}

TEST_F(PortalExchangeTest, PasswordChange) {
  const auto session = portal_.sign_in();
  // A second live session that takes no part in the change; it shows below that the change reaches
  // beyond the caller.
  const auto other = portal_.sign_in();
  // Both headers are needed, as this route answers 403 to a cookie alone. The name's case does not
  // matter, because header names are lower-cased when parsed.
  const std::map<std::string, std::string> headers{{"Cookie", cookie(session.token)},
                                                   {"X-CSRF-Token", session.csrf}};
  const std::string audit_rows = "SELECT count(*) FROM zolt_credential_audit";
  // Taken as a baseline, because setting up the harness may already have written audit rows.
  const std::string before = auth::test::scalar(portal_.sqlite_path(), audit_rows);
  struct Refused {
    std::string body;
    std::string error;
  };
  // Each body gets past the checks before the one it names: JSON, the three fields in turn, the
  // match, the new password's length, then the current password. "wrong" with "short" reports the
  // length, so the length is tested first. A blank string or a number counts as missing, and "a"
  // against "a " does not match because nothing is trimmed.
  const Refused refused[] = {
      {"not json", "invalid password change JSON"},
      {R"({"newPassword":"x","confirmPassword":"x"})", "currentPassword is required"},
      {R"({"currentPassword":"first admin password","newPassword":"  ","confirmPassword":"  "})",
       "newPassword is required"},
      {R"({"currentPassword":"first admin password","newPassword":"a","confirmPassword":7})",
       "confirmPassword is required"},
      {R"({"currentPassword":"first admin password","newPassword":"a","confirmPassword":"a "})",
       "New passwords do not match"},
      {R"({"currentPassword":"wrong","newPassword":"short","confirmPassword":"short"})",
       "password must be at least 12 characters"},
      {R"({"currentPassword":"wrong password","newPassword":"second admin password","confirmPassword":"second admin password"})",
       "current administrator password is incorrect"},
  };
  for (const auto& r : refused) {
    Answer answer = portal_.send("POST", "/api/v1/account/password", r.body, headers);
    EXPECT_EQ(answer.status, 400) << r.body;
    EXPECT_EQ(answer.body, R"({"error":")" + r.error + R"("})") << r.body;
  }
  // No refused attempt wrote an audit row, the one with a wrong current password included.
  EXPECT_EQ(auth::test::scalar(portal_.sqlite_path(), audit_rows), before);
  // The refusals also left the session alive, which the accepted change below depends on.
  EXPECT_EQ(portal_.send("GET", "/api/v1/me", "", headers).status, 200);

  Answer changed = portal_.send(
      "POST", "/api/v1/account/password",
      R"({"currentPassword":"first admin password","newPassword":"second admin password","confirmPassword":"second admin password"})",
      headers);
  EXPECT_EQ(changed.status, 204) << changed.raw;
  EXPECT_EQ(changed.body, "");
  // The caller's session ends with the change, so the answer clears its cookie just as a sign-out
  // does.
  EXPECT_EQ(changed.header("Set-Cookie"), kClearCookie);
  // The actor is built from "portal", the client id and the username, joined by colons.
  EXPECT_EQ(auth::test::scalar(portal_.sqlite_path(),
                               "SELECT actor FROM zolt_credential_audit WHERE event_type = "
                               "'portal_password_changed'"),
            "portal:zolt-admin:admin");
  // The caller's own session ends, and so does every other session of the administrator.
  for (const auto& token : {session.token, other.token}) {
    Answer expired = portal_.send("GET", "/api/v1/me", "", {{"Cookie", cookie(token)}});
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, R"({"error":"Session expired"})");
  }
  // The old password must stop working and the new one must work; either check alone would miss a
  // change that added a password instead of replacing it.
  EXPECT_EQ(portal_
                .send("POST", "/api/v1/login",
                      R"({"username":"admin","password":"first admin password"})")
                .status,
            401);
  EXPECT_FALSE(portal_.sign_in("second admin password").token.empty());
}

TEST_F(PortalExchangeTest, RejectedRequestsGetNoAnswerAndOneEvent) {
  // Captures events from here on, so it has to exist before the first request is sent.
  ScopedEventSink events(events::Level::kWarn);
  // The byte 0xff never occurs in UTF-8. 1048577 is one more than the 1048576 bytes allowed and is
  // refused from the header alone, with no body sent. The third request promises 10 bytes and
  // sends 2.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /\xff HTTP/1.1\r\n\r\n", "portal header is not UTF-8"},
      {"POST /api/v1/login HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "portal body too large"},
      {"POST /api/v1/login HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}",
       "portal request body ended early"},
  };
  for (const auto& [bytes, error] : cases) {
    // Without this, wait_for could find the event of the case before.
    events->clear();
    Idle client(portal_.port());
    client.send(bytes);
    // The third case needs the end of stream: without it the portal would go on waiting for the
    // missing 8 bytes until its deadline, and the error would be another one.
    client.shutdown_write();
    EXPECT_EQ(client.until_closed(), "") << error;
    auto event = events->wait_for("portal request rejected");
    ASSERT_TRUE(event) << error;
    EXPECT_EQ(event->target, "zolt_broker::portal");
    EXPECT_EQ(event->field("error"), error);
    // The client's port is picked by the system, so only the address is compared.
    EXPECT_TRUE(event->field("remote").value_or("").starts_with("127.0.0.1:"));
  }
  // Starts the count afresh, so that the zero at the end covers both the silent client and the
  // chunked request.
  events->clear();
  {
    Idle silent(portal_.port());
    // A client that leaves before sending a byte is no rejected request: the connection just
    // closes, with no event.
    silent.shutdown_write();
    EXPECT_EQ(silent.until_closed(), "");
  }
  // A chunked body and a pipelined request are ignored: one answer, then the close.
  Answer chunked = Answer::parse(raw_exchange(
      portal_.port(),
      "POST /api/v1/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
      "GET /healthz HTTP/1.1\r\n\r\n"));
  // With no Content-Length the body is taken as empty, so the answer is the one an empty sign-in
  // body gets. The GET behind it gets none.
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, R"({"error":"invalid login JSON"})");
  EXPECT_EQ(events->count("portal request rejected"), 0u);
}

TEST_F(PortalExchangeTest, AnyStatusIsWrittenWithItsReason) {
  // The connection layer answers whatever its handler returns; 402 has no phrase of its own.
  asio::io_context io(1);
  // Port 0 lets the system choose a free one. The constructor already listens, so the client
  // thread may connect before accept() is called.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // The client needs its own thread, because accept() and io.run() both block this one.
  std::thread client([&] {
    Answer answer = Answer::parse(raw_exchange(port, "GET /pay HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.raw,
              "HTTP/1.1 402 Error\r\nContent-Length: 2\r\nConnection: close\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Test: 1\r\n\r\nno");
  });
  auto socket = acceptor.accept();
  // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
  // what it uses even after a suspension. The 500 would show that the path was not parsed as sent.
  RequestHandler pay =
      [](PortalState,
         std::shared_ptr<const PortalRequest> request) -> asio::awaitable<PortalResponse> {
    PortalResponse response;
    response.status = request->path == "/pay" ? 402 : 500;
    response.headers = {{"X-Test", "1"}};
    response.body = "no";
    co_return response;
  };
  PortalState state{log_store::LogStore(nullptr), portal_.broker().state().credentials, nullptr,
                    false};
  // Only queues the coroutine; nothing runs until io.run(), which returns once the connection is
  // finished. The future is therefore ready when get() is called, and get() would rethrow an
  // exception from the coroutine.
  auto done = asio::co_spawn(
      io, handle_portal_connection(std::move(socket), state, nullptr, std::chrono::seconds(5), pay),
      asio::use_future);
  io.run();
  client.join();
  EXPECT_TRUE(done.get().ok());
}

TEST_F(PortalExchangeTest, PageCarriesItsPolicyAndApiAnswersKeepTheirBytes) {
  // Python's own client reads the page and hashes its inline style sheet and script itself: the
  // policy must allow exactly those, and nothing else inline or from elsewhere.
  const std::string out = zolt::test::run_python(R"PY(
import base64, hashlib, http.client, re, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
connection.request("GET", "/")
response = connection.getresponse()
page = response.read()
def source(tag):
    bodies = re.findall(rb"<%s>(.*?)</%s>" % (tag, tag), page, re.S)
    assert len(bodies) == 1, tag
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(bodies[0]).digest()).decode()
policy = response.getheader("Content-Security-Policy")
expected = ("default-src 'none'; script-src %s; style-src %s; img-src data:; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'") % (source(b"script"), source(b"style"))
print(response.status, response.getheader("X-Frame-Options"), policy == expected or policy)
# Hashes allow only elements: no handler or style attribute may rely on them.
print(re.findall(rb"<[^>]*\s(?:on[a-z]+|style)\s*=", page))
)PY",
                                                 "", {std::to_string(portal_.port())});
  // The script prints True only when the policy matches, and otherwise the policy itself, so a
  // failure shows what was sent. The empty list means that no element has an event handler or
  // style attribute.
  EXPECT_EQ(out, "200 DENY True\n[]\n");

  Answer page = portal_.send("GET", "/");
  std::vector<std::string> names;
  for (const auto& [name, value] : page.headers) names.push_back(name);
  // The first three headers are the ones the other answers start with too; the page's own come
  // after them, and their order is fixed here as well.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Connection",
                                             "X-Content-Type-Options", "Content-Type",
                                             "Content-Security-Policy", "X-Frame-Options"}));
  // The JSON answers are exactly as before: no policy or framing header.
  EXPECT_EQ(portal_.send("GET", "/healthz").raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Type: application/json; charset=utf-8\r\n"
            "\r\n{\"ok\":true}");
  // Sent without a cookie, so this is an error answer; it must be free of the policy just like a
  // successful one.
  EXPECT_FALSE(portal_.send("GET", "/api/v1/me").header("Content-Security-Policy"));
}

TEST_F(PortalExchangeTest, DashboardNamesWhatThisBrokerRuns) {
  // The harness's broker runs plain TCP/UDP by its opt-in, and the portal is plain HTTP.
  const auto session = portal_.sign_in();
  Answer answer = portal_.send("GET", "/api/v1/dashboard", "", {{"Cookie", cookie(session.token)}});
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body,
            "{\"enabledPrincipals\":1,\"portal\":\"HTTP \u2014 private-network setup only\","
            "\"principals\":1,\"transport\":\"Plaintext TCP/UDP (TLS and ZOLT AES off, insecure "
            "opt-in)\"}");
}

}  // namespace
}  // namespace zolt::portal::test
