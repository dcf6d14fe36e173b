// The portal listener over real sockets: HTTPS with a certificate made here, TLS 1.2 refused,
// a broken key ending only the portal, the whole-request deadline and admission.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "portal_test_support.h"
#include "support/event_sink.h"
#include "support/python.h"
#include "support/sockets.h"

namespace zolt::portal::test {
namespace {

using zolt::test::connect_loopback;
using zolt::test::read_until_closed;
using zolt::test::ScopedEventSink;

// Python's own TLS client: the status line, then each Set-Cookie, of one HTTPS request.
constexpr const char* kHttpsClient = R"PY(
import http.client, json, ssl, sys
port, method, path, body = sys.argv[1], sys.argv[2], sys.argv[3], sys.stdin.read()
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
connection = http.client.HTTPSConnection("127.0.0.1", int(port), context=context, timeout=10)
connection.connect()
version = connection.sock.version()
connection.request(method, path, body=body or None)
response = connection.getresponse()
print(response.status, version)
for value in response.headers.get_all("Set-Cookie") or []:
    print(value)
print(response.read().decode())
)PY";

// Makes one request in a separate Python process and returns what it prints: the status and TLS
// version, a line for each cookie, then the body. The request body goes in on standard input.
std::string https(std::uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  int status = 0;
  char script[] = "/tmp/zolt-https-XXXXXX";
  // mkstemp writes the chosen name over the X's, so script must be a writable array and not a
  // string literal.
  const int fd = mkstemp(script);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python reads it.
  std::ofstream(script) << kHttpsClient;
  ::close(fd);
  // The arguments are joined without quoting, so method and path must hold no spaces or shell
  // characters.
  std::string out = zolt::test::run_command("/usr/bin/python3 " + std::string(script) + " " +
                                                std::to_string(port) + " " + method + " " + path,
                                            body, status);
  std::filesystem::remove(script);
  // Python exits with a nonzero status on an uncaught exception, a failed handshake for one.
  EXPECT_EQ(status, 0) << out;
  return out;
}

class PortalTlsTest : public testing::Test {
 protected:
  static config::TlsConfig tls_from(const Certificate& c) {
    config::TlsConfig tls;
    tls.enabled = true;
    tls.certificate_file = c.cert;
    tls.private_key_file = c.key;
    return tls;
  }
  // Runs as the fixture is built. mkdtemp returns a pointer into the local array, and the path
  // copies the text before that array goes away.
  std::filesystem::path dir_ = [] {
    char templ[] = "/tmp/zolt-portal-tls-XXXXXX";
    return std::filesystem::path(mkdtemp(templ));
  }();
  // A portal made in a test body is destroyed before its fixture, so its certificate files exist
  // for as long as it runs.
  ~PortalTlsTest() override { std::filesystem::remove_all(dir_); }
};

TEST_F(PortalTlsTest, HttpsSignInSetsASecureCookieAndRefusesTls12) {
  ScopedEventSink events(events::Level::kWarn);
  PortalHarness portal(tls_from(make_portal_certificate(dir_)));
  EXPECT_EQ(https(portal.port(), "GET", "/healthz"), "200 TLSv1.3\n{\"ok\":true}\n");

  const std::string out = https(portal.port(), "POST", "/api/v1/login",
                                R"({"username":"admin","password":"first admin password"})");
  // Read in the order the client prints: the status line first, then the only cookie.
  std::istringstream lines(out);
  std::string status, cookie;
  std::getline(lines, status);
  std::getline(lines, cookie);
  EXPECT_EQ(status, "200 TLSv1.3");
  EXPECT_TRUE(cookie.starts_with("zolt_portal=")) << cookie;
  // The same attributes as over plain HTTP, with Secure added at the end.
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800; Secure"))
      << cookie;
  // The name and its "=" take 12 characters, and the token is the 43 after them.
  const std::string token = cookie.substr(12, 43);
  // Clearing carries no Secure attribute, over TLS too.
  const std::string logout = zolt::test::run_python(std::string(R"PY(
import http.client, ssl, sys
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
port, token = sys.stdin.read().split()
connection = http.client.HTTPSConnection("127.0.0.1", int(port), context=context, timeout=10)
connection.request("POST", "/api/v1/logout", headers={"Cookie": "zolt_portal=" + token})
response = connection.getresponse()
print(response.status, response.headers["Set-Cookie"])
)PY"),
                                                    std::to_string(portal.port()) + " " + token);
  EXPECT_EQ(logout, "204 zolt_portal=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0\n");

  const std::string tls12 = zolt::test::run_python(R"PY(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.maximum_version = ssl.TLSVersion.TLSv1_2
try:
    with socket.create_connection(("127.0.0.1", int(sys.stdin.read())), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            print("accepted", tls.version())
except ssl.SSLError as e:
    print("refused")
)PY",
                                                   std::to_string(portal.port()));
  // The script prints this only for an error of the TLS layer. A plain connection reset would
  // leave it with a traceback, and the comparison would fail.
  EXPECT_EQ(tls12, "refused\n");
  auto rejected = events->wait_for("portal request rejected");
  ASSERT_TRUE(rejected);
  // Only the presence of a reason is tested, not its wording.
  EXPECT_FALSE(rejected->field("error").value_or("").empty());
  // Plain HTTP to the TLS port gets no answer either.
  const int fd = connect_loopback(portal.port());
  ::send(fd, "GET /healthz HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
  // The bytes are no TLS handshake, so the connection ends without an HTTP answer.
  EXPECT_EQ(read_until_closed(fd), "");
  ::close(fd);
}

TEST_F(PortalTlsTest, KeyFileWithOnlyACertificateEndsOnlyThePortal) {
  ScopedEventSink events(events::Level::kWarn);
  const Certificate c = make_portal_certificate(dir_);
  config::TlsConfig tls = tls_from(c);
  // The file exists and can be read but holds no private key, so start-up fails on its content and
  // not on a missing file.
  tls.private_key_file = c.cert;
  PortalHarness portal(tls);
  // The wait also orders the checks: once the portal has ended, its event can be looked up without
  // waiting.
  auto ended = portal.wait_ended();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().message(), "portal TLS private key missing");
  auto event = events->first("ZOLT administration portal ended");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field("error"), "portal TLS private key missing");
  EXPECT_EQ(connect_loopback(portal.port()), -1);  // nothing listens any more
  // The broker goes on serving its clients.
  auto client = portal.broker().connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->hello().ok());
}

TEST(PortalLimitsTest, SlowRequestsMeetTheDeadline) {
  ScopedEventSink events(events::Level::kWarn);
  PortalListenerOptions options;
  // Short, so that the test does not sit through the default deadline.
  options.request_deadline = std::chrono::milliseconds(300);
  PortalHarness portal({}, options);
  // Silent, then a head that never ends: both closed without a word.
  for (const std::string& sent : {std::string(), std::string("GET /healthz HTTP/1.1\r\nX: ")}) {
    // Each turn must see its own event; the one left by the silent client would otherwise satisfy
    // the second.
    events->clear();
    const int fd = connect_loopback(portal.port());
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    // The client keeps its sending half open, so no end of stream reaches the portal and only the
    // deadline can end this read. That is why an event is due here, while a silent client that
    // closes its half leaves none.
    EXPECT_EQ(read_until_closed(fd), "");
    ::close(fd);
    auto event = events->wait_for("portal request rejected");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->field("error"), "portal request timed out");
  }
}

// Half-sent requests from one address fill only that address's share: the rest are closed at
// once, with one warning for the lot, while another address is served. Answered requests leave
// the count, so one address may make any number of them one after another.
TEST(PortalLimitsTest, HalfSentRequestsFromOneAddressLeaveOthersServed) {
  ScopedEventSink events(events::Level::kWarn);
  PortalHarness portal;
  // The descriptors stay open until the checks are done, because a closed connection would free
  // its place in the address's share.
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_loopback(portal.port(), "127.0.0.2");
    // Connecting succeeds even for the clients over the limit: the system completes the TCP
    // handshake before the portal accepts the connection and closes it.
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /healthz HTTP/1.1\r\nX: ", 26, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  const Answer health =
      Answer::parse(raw_exchange(portal.port(), "GET /healthz HTTP/1.1\r\n\r\n", "127.0.0.3"));
  EXPECT_EQ(health.status, 200) << health.raw;
  EXPECT_FALSE(portal.sign_in().token.empty());

  auto warning = events->wait_for("portal request rejected");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("error"), "too many unanswered portal requests from this address");
  EXPECT_TRUE(warning->field("remote").value_or("").starts_with("127.0.0.2:"));
  // At least 172 refusals (one address holds at most 128), reported by one or two warnings.
  EXPECT_LE(events->count("portal request rejected"), 2u);
  // A warning may be written before the last refusal has happened, so its count need not reach 172
  // and only 1 is asked for. A missing field reads as 0 and fails the next check.
  const auto refused = std::stoul(warning->field("refused").value_or("0"));
  EXPECT_GE(refused, 1u);
  for (const int fd : held) ::close(fd);

  // 200 is more than the 128 places of one address. If an answered request kept its place, the
  // turn with i = 128 would be refused.
  for (int i = 0; i < 200; ++i) {
    const Answer answer =
        Answer::parse(raw_exchange(portal.port(), "GET /healthz HTTP/1.1\r\n\r\n", "127.0.0.4"));
    ASSERT_EQ(answer.status, 200) << "request " << i;
  }
}

}  // namespace
}  // namespace zolt::portal::test
