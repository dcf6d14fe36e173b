// The management listener on 127.0.0.1 with a real SQLite store, driven by the independent test
// client (support/zolt_mgmt_client.py): every login and frame failure ends its connection without
// a reply and logs the WARN event with the failure's text; requests get their replies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <sstream>
#include <thread>

#include "auth_test_support.h"
#include "common/base64url.h"
#include "common/blocking_pool.h"
#include "management/management.h"
#include "support/event_sink.h"
#include "support/python.h"

namespace zolt::management {
namespace {

using namespace std::chrono_literals;
using auth::test::query;

// The service key of the client's fixed seed bytes 201..232 and the broker key bytes 1..32.
constexpr const char* kPrelude = R"PY(
import sys, json, os, socket, struct, time
from zolt_mgmt_client import *
SERVICE = Ed25519PrivateKey.from_private_bytes(bytes(range(201, 233)))
PORT = int(sys.argv[1])
def connect():
    c = Client(PORT, timeout=10)
    c.read_greeting()
    return c
def report(name, c, closed=None):
    if closed is None:
        closed = c.closed_without_reply()
    print(name, c.local_port, "closed" if closed else "open")
    sys.stdout.flush()
# Sends a login line without its line feed, ends the sending side and reads the login's answer.
def login_then_half_close(c):
    request, material = c.login_request("svc-1", SERVICE)
    c.send(compact(request))
    c.sock.shutdown(socket.SHUT_WR)
    c.cipher = Cipher(material)
    return c.read_frame()
)PY";

std::string static_key_text() {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return base64url_encode(key);
}

class ManagementListenerTest : public auth::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(auth::initialize_schema(db_).ok());
    service_public_ = test::run_python(R"PY(
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
import base64
k = Ed25519PrivateKey.from_private_bytes(bytes(range(201, 233))).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(base64.urlsafe_b64encode(k).decode().rstrip("="), end="")
)PY");
    const std::string full_policy =
        R"({"allowedDeliveryModes":["broadcast","shared"],"allowedShareGroups":["g1"],)"
        R"("clientIdPatterns":["dev-*"],"permissions":["principal.list","principal.delete",)"
        R"("principal.update","principal.provision"],"principalKinds":["device","administrator"],)"
        R"("publishTopicPatterns":["dev/*/out"],"subscribeTopicPatterns":["dev/*/in","a/b","c/d"],)"
        R"("usernamePatterns":["u*"]})";
    register_service("svc-1", true, full_policy);
    register_service("svc-off", false, full_policy);
    register_service("svc-list-less", true,
                     R"({"clientIdPatterns":["*"],"permissions":["principal.provision"],)"
                     R"("principalKinds":["device"],"usernamePatterns":["*"]})");
    register_service("svc-shared-only", true,
                     R"({"allowedDeliveryModes":["shared"],"allowedShareGroups":["g1"],)"
                     R"("clientIdPatterns":["*"],"permissions":["principal.provision"],)"
                     R"("principalKinds":["device"],"subscribeTopicPatterns":["#"],)"
                     R"("usernamePatterns":["*"]})");
  }

  void TearDown() override {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    TempDirTest::TearDown();
  }

  void register_service(const std::string& id, bool enabled, const std::string& policy) {
    query(db_,
          "INSERT INTO zolt_management_services(service_id, enabled, ed25519_public_key, "
          "policy_json) VALUES('" +
              id + "', " + (enabled ? "1" : "0") + ", '" + service_public_ + "', '" + policy +
              "')");
  }

  // Starts the listener with these limits; time-outs of one second keep the waits short.
  void start(std::size_t max_request_bytes = 4096, std::uint64_t authentication_timeout = 1,
             std::uint64_t request_timeout = 1) {
    config::ManagementConfig config;
    config.enabled = true;
    config.encryption_enabled = true;
    config.static_private_key = static_key_text();
    config.max_request_bytes = max_request_bytes;
    config.authentication_timeout_seconds = authentication_timeout;
    config.request_timeout_seconds = request_timeout;
    auth::CredentialServiceOptions options;
    options.sqlite_path = db_;
    auto created = auth::test::run_awaitable(io_, auth::CredentialService::create(options, pool_));
    ASSERT_TRUE(created.ok()) << created.error().joined();
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(
        io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener->local_endpoint().port();
    asio::co_spawn(io_, accept(listener, config, *created), asio::detached);
    io_.restart();
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }

  static asio::awaitable<void> accept(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                      config::ManagementConfig config,
                                      auth::CredentialService credentials) {
    Error ended = co_await run_management_listener(std::move(listener), std::move(config),
                                                   std::move(credentials));
    ADD_FAILURE() << "the listener ended: " << ended.message();
  }

  std::string run_client(const std::string& body) {
    const std::string script = "import sys; sys.path.insert(0, '" +
                               std::string(ZOLT_TEST_SOURCE_DIR) + "/support')\n" + kPrelude + body;
    return test::run_python(script, "", {std::to_string(port_)});
  }

  // Each output line "name port closed|open" must come with the WARN event of that connection.
  void expect_rejections(const std::string& output,
                         const std::map<std::string, std::string>& expected) {
    std::istringstream lines(output);
    std::string name, port, state;
    std::size_t seen = 0;
    while (lines >> name >> port >> state) {
      ++seen;
      const auto want = expected.find(name);
      ASSERT_NE(want, expected.end()) << "unexpected case " << name;
      const std::string remote = "127.0.0.1:" + port;
      if (want->second.empty()) {
        // Ended normally: no event for this connection.
        std::this_thread::sleep_for(200ms);
        for (const auto& e : sink_->find("ZOLT management connection rejected"))
          EXPECT_NE(e.field("remote"), remote) << name << " logged " << *e.field("error");
        continue;
      }
      EXPECT_EQ(state, "closed") << name << ": the broker replied to a failed connection";
      std::optional<test::RecordedEvent> found;
      for (int i = 0; i < 100 && !found; ++i) {
        for (const auto& e : sink_->find("ZOLT management connection rejected")) {
          if (e.field("remote") == remote) found = e;
        }
        if (!found) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(found) << name << ": no WARN event for " << remote;
      EXPECT_EQ(found->level, events::Level::kWarn);
      EXPECT_EQ(found->target, "zolt_broker::management");
      const std::string error = found->field("error").value_or("");
      if (want->second.back() == '*') {
        EXPECT_EQ(error.rfind(want->second.substr(0, want->second.size() - 1), 0), 0u)
            << name << ": " << error;
      } else {
        EXPECT_EQ(error, want->second) << name;
      }
    }
    EXPECT_EQ(seen, expected.size()) << output;
  }

  test::ScopedEventSink sink_{events::Level::kInfo};
  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string service_public_;
};

TEST_F(ManagementListenerTest, LoginFailuresCloseWithoutReplyAndLogTheirError) {
  start();
  const std::string out = run_client(R"PY(
def login_case(name, **overrides):
    c = connect()
    request, _ = c.login_request("svc-1", SERVICE, **overrides)
    c.send(compact(request) + b"\n")
    report(name, c)

c = connect(); report("nothing_sent", c)
c = connect(); c.sock.shutdown(socket.SHUT_WR); report("closed_at_once", c)
c = connect(); c.send(b"not json\n"); report("not_json", c)
c = connect(); c.send(b"{}\n"); report("no_service", c)
login_case("unknown_service", serviceId="svc-2")
login_case("letter_case", serviceId="SVC-1")
login_case("surrounding_spaces", serviceId=" svc-1 ")
c = connect()
request, _ = c.login_request("svc-off", SERVICE)
c.send(compact(request) + b"\n"); report("disabled", c)
login_case("skew_31", timestamp=int(time.time()) - 31)
login_case("float_timestamp", timestamp=1.7e9)
login_case("string_timestamp", timestamp=str(int(time.time())))
login_case("missing_public", clientPublicKey="")
login_case("missing_signature", signature=None)
login_case("padded_salt", edit_texts=lambda public, salt: (public, salt + "="))
login_case("padded_public", edit_texts=lambda public, salt: (public + "=", salt))
login_case("wrong_signature", signature=b64(bytes(64)))
# A captured line replayed on a new connection meets a new challenge.
first = connect()
request, _ = first.login_request("svc-1", SERVICE)
first.send(compact(request) + b"\n")
first.close()
c = connect(); c.send(compact(request) + b"\n"); report("replayed", c)
c = connect(); c.send(b"\xff\xfe{}\n"); report("not_utf8", c)
)PY");
  expect_rejections(out, {{"nothing_sent", "management authentication timeout"},
                          {"closed_at_once", "invalid management auth"},
                          {"not_json", "invalid management auth"},
                          {"no_service", "missing serviceId"},
                          {"unknown_service", "management service is not allowed"},
                          {"letter_case", "management service is not allowed"},
                          {"surrounding_spaces", "management service is not allowed"},
                          {"disabled", "management service is not allowed"},
                          {"skew_31", "management timestamp is outside the allowed clock skew"},
                          {"float_timestamp", "missing management timestamp"},
                          {"string_timestamp", "missing management timestamp"},
                          {"missing_public", "missing clientPublicKey"},
                          {"missing_signature", "missing signature"},
                          {"padded_salt", "decode management salt as base64url"},
                          {"padded_public", "decode client X25519 public key as base64url"},
                          {"wrong_signature", "management signature verification failed"},
                          {"replayed", "management signature verification failed"},
                          {"not_utf8", "stream did not contain valid UTF-8"}});
  // Nothing of a login attempt reaches the events but the failure's text.
  for (const auto& e : sink_->events()) {
    for (const auto& [name, value] : e.fields) {
      EXPECT_EQ(value.find(service_public_), std::string::npos) << name;
    }
  }
}

TEST_F(ManagementListenerTest, LoginLineLimitCountsTheLineFeed) {
  start(100);
  const std::string out = run_client(R"PY(
def padded(total, ending=b"\n"):
    base = {"serviceId": "svc-nosuch", "pad": ""}
    base["pad"] = "x" * (total - len(compact(base)) - len(ending))
    line = compact(base) + ending
    assert len(line) == total, len(line)
    return line
c = connect(); c.send(padded(100)); report("line_100", c)
c = connect(); c.send(padded(101)); report("line_101", c)
# No line feed, then the end of the sending side: the line is the rest of the stream.
c = connect(); c.send(padded(100, b"")); c.sock.shutdown(socket.SHUT_WR); report("line_100_eof", c)
)PY");
  expect_rejections(out, {{"line_100", "management service is not allowed"},
                          {"line_101", "management authentication request too large"},
                          {"line_100_eof", "management service is not allowed"}});
}

TEST_F(ManagementListenerTest, FrameFailuresEndTheConnectionWithTheirError) {
  start(300);
  const std::string out = run_client(R"PY(
# Near the edges of the window; its exact edges are checked against a fixed clock by the login's
# own tests. The broker reads its clock when the line arrives: starting at a fresh second and a
# second inside the edge leaves a loaded machine two seconds for the signing and the send. The
# wait for that second comes before the connection, whose login has only a second to arrive.
for skew in (29, -29):
    time.sleep(1.02 - time.time() % 1)
    c = Client(PORT)
    c.read_greeting()
    first = c.login("svc-1", SERVICE, timestamp=int(time.time()) + skew)
    assert first == {"ok": True, "serviceId": "svc-1"}, first
    c.close()
# A login line without its line feed, then the end of the client's sending side.
c = Client(PORT)
c.read_greeting()
assert login_then_half_close(c) == {"ok": True, "serviceId": "svc-1"}
c.close()

def session():
    c = Client(PORT)
    c.login("svc-1", SERVICE)
    return c
def frame(c, value=b'{"operation":"listPrincipals"}', **kwargs):
    return c.cipher.frame(value, **kwargs)

c = session(); c.send(frame(c, seq=0)); report("first_seq_0", c)
c = session()
assert c.request({"operation": "listPrincipals"})["ok"]
c.cipher.send_seq = 5
assert c.request({"operation": "listPrincipals"})["ok"], "gaps are allowed"
c.send(frame(c, seq=3)); report("seq_1_5_3", c)
c = session(); c.send(struct.pack(">I", 10) + bytes(10)); report("length_10", c)
c = session(); c.send(frame(c, b"")); report("empty_plaintext", c)
c = session(); c.send(struct.pack(">I", 325)); report("over_limit", c)
c = session()
reply = c.request(b'"' + b"y" * 298 + b'"')  # 300 bytes of plaintext: L = 324 is read
assert reply["message"] == "missing operation", reply
c.close()
c = session(); c.send(frame(c, prefix=c.cipher.receive_prefix)); report("own_prefix", c)
c = session()
data = bytearray(frame(c)); data[-1] ^= 1
c.send(bytes(data)); report("flipped_tag", c)
c = session()
data = bytearray(frame(c)); data[14] ^= 0x80
c.send(bytes(data)); report("flipped_ciphertext", c)
c = session(); c.send(frame(c)[:2]); c.sock.shutdown(socket.SHUT_WR); report("end_in_length", c)
c = session(); c.send(frame(c)[:20]); c.sock.shutdown(socket.SHUT_WR); report("end_in_body", c)
c = session(); report("request_timeout", c)
)PY");
  const auto authenticated = sink_->first("ZOLT management service authenticated");
  ASSERT_TRUE(authenticated);
  EXPECT_EQ(authenticated->field("service_id"), "svc-1");
  EXPECT_EQ(authenticated->target, "zolt_broker::management");
  expect_rejections(out, {{"first_seq_0", "management frame was replayed or reordered"},
                          {"seq_1_5_3", "management frame was replayed or reordered"},
                          {"length_10", "management frame is too short"},
                          {"empty_plaintext", "parse error at byte 1: *"},
                          {"over_limit", "management frame exceeds configured limit"},
                          {"own_prefix", "decrypt management frame"},
                          {"flipped_tag", "decrypt management frame"},
                          {"flipped_ciphertext", "decrypt management frame"},
                          {"end_in_length", ""},
                          {"end_in_body", "early eof"},
                          {"request_timeout", "management request timeout"}});
}

TEST_F(ManagementListenerTest, RequestsAreAnsweredWithinTheServicePolicy) {
  auth::test::insert_principal(db_, "dev-admin", "u-admin", "administrator");
  auth::test::insert_principal(db_, "dev-out", "u-out", "device");
  query(db_,
        "INSERT INTO zolt_acls(principal_id, action, topic_filter) SELECT id, 'publish', "
        "'elsewhere' FROM zolt_principals WHERE client_id = 'dev-out'");
  start();
  const std::string out = run_client(R"PY(
failures = []
def check(name, condition, detail=""):
    if not condition:
        failures.append("%s: %s" % (name, detail))

c = Client(PORT)
c.login("svc-1", SERVICE)
r = c.request({"requestId": "r1"})
check("missing operation", r == {"error": "management_request_failed", "message": "missing operation",
                                 "ok": False, "requestId": "r1"}, r)
r = c.request({"requestId": 42, "operation": "ListPrincipals"})
check("capital operation", r["message"] == "unsupported management operation" and r["requestId"] == "", r)
r = c.request(["not", "an", "object"])
check("array request", r["message"] == "missing operation", r)

def provision(**fields):
    request = {"operation": "provisionPrincipal", "requestId": "p", "clientId": "dev-1",
               "username": "u1", "principalKind": "device", "publish": ["dev/1/out"],
               "subscribe": ["a/b", "c/d"]}
    request.update(fields)
    return c.request(request)

r = provision()
check("provision", r["ok"] and r["result"]["delivery_grants"] == [
    {"delivery_mode": "broadcast", "share_group": "", "topic_filter": "a/b"},
    {"delivery_mode": "broadcast", "share_group": "", "topic_filter": "c/d"}], r)
check("provision shape", sorted(r["result"]) == ["client_id", "delivery_grants", "password",
      "principal_kind", "publish", "subscribe", "username", "version"] and r["result"]["version"] == 1, r)
check("default password", len(unb64(r["result"]["password"])) == 32, r)
for value, size in ((16, 16), (128, 128), ("64", 32), (-5, 32), (64.0, 32)):
    r = provision(passwordBytes=value)
    check("passwordBytes %r" % (value,), r["ok"] and len(unb64(r["result"]["password"])) == size, r)
for value in (15, 129):
    r = provision(passwordBytes=value)
    check("passwordBytes %r" % value, r["message"] == "passwordBytes must be between 16 and 128"
          and r["error"] == "management_request_failed", r)
r = provision(principalKind="administrator")
check("provision administrator", r["message"] == "principal kind is outside the service scope"
      and r["error"] == "management_not_authorized", r)
r = provision(deliveryGrants=[{"topicFilter": "x/y", "deliveryMode": "broadcast"}])
check("grant without ACL", r["message"] == "delivery grant does not have a matching subscribe ACL"
      and r["error"] == "management_request_failed", r)
r = provision(publish="dev/1/out")
check("publish not an array", r["message"] == "missing publish", r)
r = provision(subscribe=["a/b", ""])
check("empty subscribe item", r["message"] == "invalid subscribe value", r)
r = provision(clientId="dev-admin", username="u-admin")
check("reprovision administrator", r["message"] == "principal kind is outside the service scope", r)

r = c.request({"operation": "deletePrincipal", "clientId": "dev-admin", "username": "u-admin"})
check("delete administrator", r["message"] == "principal kind is outside the service scope", r)
r = c.request({"operation": "deletePrincipal", "clientId": "dev-9", "username": "u9"})
check("delete missing", r["error"] == "principal_not_found", r)
r = c.request({"operation": "deletePrincipal", "clientId": "other", "username": "u9"})
check("delete out of scope", r["message"] == "client ID is outside the service scope", r)

r = c.request({"operation": "updatePrincipal", "clientId": "dev-1", "username": "u1",
               "principalKind": "device", "publish": [], "subscribe": ["dev/1/in"],
               "maxPayloadBytes": 512})
check("update", r == {"ok": True, "requestId": "", "result": {"updated": True}}, r)
r = c.request({"operation": "listPrincipals"})
check("list", r["ok"] and r["result"]["principals"] == [{
    "clientId": "dev-1", "deliveryGrants": [{"deliveryMode": "broadcast", "shareGroup": "",
                                             "topicFilter": "dev/1/in"}],
    "enabled": True, "maxPayloadBytes": 512, "principalKind": "device", "publish": [],
    "subscribe": ["dev/1/in"], "username": "u1"}], r)
r = c.request({"operation": "updatePrincipal", "clientId": "dev-9", "username": "u9",
               "principalKind": "device", "publish": [], "subscribe": []})
check("update missing", r["error"] == "principal_not_found", r)
r = c.request({"operation": "deletePrincipal", "clientId": "dev-1", "username": "u1"})
check("delete", r["ok"] and r["result"] == {"deleted": True}, r)
c.close()

c = Client(PORT)
c.login("svc-list-less", SERVICE)
r = c.request({"operation": "listPrincipals"})
check("no list permission", r["message"] == "management permission denied"
      and r["error"] == "management_not_authorized", r)
c.close()
c = Client(PORT)
c.login("svc-shared-only", SERVICE)
r = c.request({"operation": "provisionPrincipal", "clientId": "d", "username": "u",
               "principalKind": "device", "publish": [], "subscribe": ["s/1"]})
check("default grant mode", r["message"] == "delivery mode is outside the service scope", r)
c.close()
print("\n".join(failures) if failures else "ok")
)PY");
  EXPECT_EQ(out, "ok\n");
  // The administrator and the principal with an out-of-scope ACL are still stored.
  EXPECT_EQ(auth::test::scalar(db_, "SELECT count(*) FROM zolt_principals"), "2");
  EXPECT_EQ(auth::test::scalar(db_,
                               "SELECT count(*) FROM zolt_credential_audit WHERE actor = "
                               "'svc-1' AND event_type = 'principal_deleted'"),
            "1");
  for (const auto& e : sink_->events()) {
    for (const auto& [name, value] : e.fields) EXPECT_EQ(name.find("password"), std::string::npos);
  }
}

// Idle connections from one address are admitted up to its share and refused beyond it, with
// one warning for the lot; another address still logs in, and logged-in connections, however
// many, never count against their address.
TEST_F(ManagementListenerTest, IdleConnectionsFromOneAddressLeaveOthersTheirLogin) {
  start(4096, 60);
  const std::string out = run_client(R"PY(
idle = [Client(PORT, timeout=10, source="127.0.0.2") for _ in range(100)]
greeted = refused = 0
for c in idle:
    try:
        c.read_greeting()
        greeted += 1
    except EOFError:
        refused += 1
print("greeted", greeted, "refused", refused)
kept = []
for _ in range(130):
    c = Client(PORT, source="127.0.0.3")
    assert c.login("svc-1", SERVICE) == {"ok": True, "serviceId": "svc-1"}
    kept.append(c)
assert kept[-1].request({"operation": "listPrincipals"})["ok"]
print("logged_in", len(kept))
for c in idle + kept:
    c.close()
)PY");
  int greeted = 0, refused = 0, logged_in = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "greeted %d refused %d\nlogged_in %d", &greeted, &refused,
                        &logged_in),
            3)
      << out;
  EXPECT_GE(greeted, 64) << "no refusal before 64 from one address";
  EXPECT_GE(refused, 1) << "past 64 each connection is refused with at least 30% chance";
  EXPECT_EQ(logged_in, 130);
  std::size_t warnings = 0;
  for (const auto& e : sink_->find("ZOLT management connection rejected")) {
    if (e.field("error") != "too many management connections awaiting login from this address")
      continue;
    ++warnings;
    EXPECT_EQ(e.level, events::Level::kWarn);
    EXPECT_TRUE(e.field("remote").value_or("").starts_with("127.0.0.2:"));
    EXPECT_TRUE(e.field("refused"));
  }
  EXPECT_GE(warnings, 1u);
  // One warning per ten seconds at most; the refusals all come within the first burst.
  EXPECT_LE(warnings, 2u);
}

// A login line ended by the client's half-close is a login, and the end of the stream that
// follows it ends the connection normally: at once, without a warning, long before the request
// time-out.
TEST_F(ManagementListenerTest, LoginLineEndedByTheStreamEndsTheConnectionAtOnce) {
  start(4096, 60, 60);
  const std::string out = run_client(R"PY(
c = Client(PORT, timeout=30)
c.read_greeting()
assert login_then_half_close(c) == {"ok": True, "serviceId": "svc-1"}
started = time.monotonic()
rest = c.sock.recv(100)
print("ended", c.local_port, repr(rest), round(time.monotonic() - started, 3))
)PY");
  char port[16] = {}, rest[16] = {};
  double seconds = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "ended %15s %15s %lf", port, rest, &seconds), 3) << out;
  EXPECT_STREQ(rest, "b''") << "the broker sends nothing after the first frame";
  // Within a second on an idle machine; the bound leaves room for a loaded one and is still far
  // below the 60-second request time-out that the fault waited for.
  EXPECT_LT(seconds, 10.0);
  ASSERT_TRUE(sink_->first("ZOLT management service authenticated"));
  std::this_thread::sleep_for(200ms);
  for (const auto& e : sink_->events()) {
    EXPECT_NE(e.level, events::Level::kWarn) << e.message << " " << e.field("error").value_or("");
  }
}

}  // namespace
}  // namespace zolt::management
