// The management API of the built `zolt-broker serve` on a bootstrapped data directory, driven by
// the independent Python client (support/zolt_mgmt_client.py) with a key made by zolt-broker's
// own key command and a service registered through the store; the principals it provisions are
// used by a ZOLT client, which loses its rights at its next Publish after an update or a delete.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "auth/auth.h"
#include "e2e/main_process.h"
#include "support/python.h"
#include "support/zolt_client.h"

namespace zolt::test {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class ManagementE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    ASSERT_EQ(run_broker({"bootstrap", "--data-dir", data_}).status, 0);
    key_file_ = dir_ / "service.pem";
    auto made = run_broker({"generate-management-service-key", "--private-key-file", key_file_});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string service_public = trimmed(made.out);
    auto static_key = run_broker({"generate-aes-only-private-key"});
    ASSERT_EQ(static_key.status, 0);

    const Json policy = {
        {"permissions",
         {"principal.list", "principal.provision", "principal.update", "principal.delete"}},
        {"principalKinds", {"device"}},
        {"clientIdPatterns", {"dev-*"}},
        {"usernamePatterns", {"u*"}},
        {"allowedDeliveryModes", {"broadcast", "shared"}},
        {"allowedShareGroups", {"workers"}},
        {"publishTopicPatterns", {"dev/*/out"}},
        {"subscribeTopicPatterns", {"dev/*/in"}}};
    auto saved = auth::save_management_service(data_ + "/zolt-broker.sqlite3", "e2e-test",
                                               Json{{"serviceId", "provisioner"},
                                                    {"ed25519PublicKey", service_public},
                                                    {"policy", policy}});
    ASSERT_TRUE(saved.ok()) << saved.error().joined();

    port_ = free_port();
    management_port_ = free_port();
    run_python(R"PY(
import re, sys
path, port, mport, key = sys.stdin.read().split()
text = open(path).read()
text = re.sub(r'(?m)^(tcp_bind|udp_bind) = ".*"$', r'\1 = "127.0.0.1:%s"' % port, text)
head, sep, tail = text.partition("\n[management]\n")
section, blank, rest = tail.partition("\n\n")
section = "\n".join(["enabled = true", 'bind = "127.0.0.1:%s"' % mport,
                     "encryption_enabled = true", 'static_private_key = "%s"' % key,
                     "max_request_bytes = 65536", "authentication_timeout_seconds = 5",
                     "request_timeout_seconds = 5"])
rest = re.sub(r'(?m)^enabled = true$', 'enabled = false', rest, count=1)  # the portal
open(path, "w").write(head + sep + section + blank + rest)
)PY",
               data_ + "/zolt.toml " + std::to_string(port_) + " " +
                   std::to_string(management_port_) + " " + trimmed(static_key.out));
  }

  ProcessOptions env() const {
    ProcessOptions options;
    options.env.emplace("NO_COLOR", "1");
    options.unset_env.push_back("ZOLT_LOG");
    return options;
  }

  // Runs a client script with PORT, KEY (the service's key) and `session()` (a logged-in client).
  std::string manage(const std::string& body) {
    return run_python(
        "import sys\nsys.path.insert(0, sys.argv[1])\nfrom zolt_mgmt_client import *\n"
        "PORT = int(sys.argv[2])\nKEY = load_service_key(sys.argv[3])\n"
        "def session():\n    c = Client(PORT)\n    first = c.login('provisioner', KEY)\n"
        "    assert first == {'ok': True, 'serviceId': 'provisioner'}, first\n    return c\n" +
            body,
        "",
        {std::string(ZOLT_TEST_SOURCE_DIR) + "/support", std::to_string(management_port_),
         key_file_});
  }

  TempDir dir_;
  std::string data_;
  std::string key_file_;
  std::uint16_t port_ = 0;
  std::uint16_t management_port_ = 0;
};

TEST_F(ManagementE2eTest, ProvisionedPrincipalsConnectAndLoseTheirRightsOnChange) {
  BrokerProcess serve({"serve", "--data-dir", data_}, env());
  ASSERT_TRUE(serve.wait_for_output("ZOLT_AES_ONLY_PUBLIC_KEY=")) << serve.out();
  ASSERT_TRUE(serve.wait_for_output("\n"));
  const std::string out = serve.out();
  const auto listener = out.find("ZOLT management listener started management=127.0.0.1:" +
                                 std::to_string(management_port_));
  ASSERT_NE(listener, std::string::npos) << out;
  EXPECT_LT(listener, out.find("ZOLT broker started"));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("ZOLT_AES_ONLY_PUBLIC_KEY=([A-Za-z0-9_-]{43})")));
  const std::string pinned = m[1];

  const std::string provisioned = manage(R"PY(
c = session()
r = c.request({"operation": "provisionPrincipal", "requestId": "p1", "clientId": "dev-1",
               "username": "u1", "principalKind": "device",
               "publish": ["dev/1/out", "dev/2/out"], "subscribe": ["dev/1/in"]})
assert r["ok"] and r["requestId"] == "p1", r
listed = c.request({"operation": "listPrincipals"})["result"]["principals"]
assert [p["clientId"] for p in listed] == ["dev-1"], listed
print(r["result"]["password"])
)PY");
  const std::string password = trimmed(provisioned);
  ASSERT_EQ(password.size(), 43u) << provisioned;
  EXPECT_EQ(serve.out().find(password), std::string::npos) << "the password is never logged";

  ClientOptions options;
  options.port = port_;
  options.broker_public_key = pinned;
  auto client = ZoltClient::connect(options);
  ASSERT_TRUE(client.ok()) << client.error().joined();
  auto auth = (*client)->handshake("dev-1", "u1", password);
  ASSERT_TRUE(auth.ok()) << auth.error().joined();
  ASSERT_TRUE((*client)->publish("dev/1/out", "one").ok());

  EXPECT_EQ(manage(R"PY(
r = session().request({"operation": "updatePrincipal", "clientId": "dev-1", "username": "u1",
                       "principalKind": "device", "publish": ["dev/2/out"], "subscribe": []})
print(r["ok"])
)PY"),
            "True\n");
  EXPECT_FALSE((*client)->publish("dev/1/out", "two").ok()) << "the update reached the session";
  EXPECT_TRUE((*client)->publish("dev/2/out", "three").ok());

  EXPECT_EQ(manage(R"PY(
r = session().request({"operation": "deletePrincipal", "clientId": "dev-1", "username": "u1"})
print(r["ok"])
)PY"),
            "True\n");
  EXPECT_FALSE((*client)->publish("dev/2/out", "four").ok()) << "the delete reached the session";

  const std::string audit = run_python(R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.stdin.read().strip())
print(",".join(r[0] for r in db.execute(
    "SELECT event_type FROM zolt_credential_audit WHERE actor = 'provisioner' ORDER BY id")))
)PY",
                                       data_ + "/zolt-broker.sqlite3");
  EXPECT_EQ(audit, "principal_provisioned,principal_updated,principal_deleted\n");

  serve.send_signal(SIGINT);
  auto ended = serve.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.out.find("ZOLT broker stopped"), std::string::npos);
}

TEST_F(ManagementE2eTest, EveryScopeCheckRefusesAProvision) {
  BrokerProcess serve({"serve", "--data-dir", data_}, env());
  ASSERT_TRUE(serve.wait_for_output("ZOLT broker started")) << serve.out();
  EXPECT_EQ(manage(R"PY(
c = session()
base = {"operation": "provisionPrincipal", "clientId": "dev-1", "username": "u1",
        "principalKind": "device", "publish": ["dev/1/out"], "subscribe": ["dev/1/in"]}
cases = [
    ({"principalKind": "administrator"}, "principal kind is outside the service scope"),
    ({"principalKind": "sensor"}, "principal kind is outside the service scope"),
    ({"clientId": "other-1"}, "client ID is outside the service scope"),
    ({"username": "x1"}, "username is outside the service scope"),
    ({"publish": ["dev/1/in"]}, "publish topic is outside the service scope"),
    ({"subscribe": ["dev/+/in"]}, "subscribe topic is outside the service scope"),
    ({"deliveryGrants": [{"topicFilter": "dev/2/in", "deliveryMode": "broadcast"}]},
     "delivery grant does not have a matching subscribe ACL"),
    ({"deliveryGrants": [{"topicFilter": "dev/1/in", "deliveryMode": "fanout"}]},
     "delivery mode is outside the service scope"),
    ({"deliveryGrants": [{"topicFilter": "dev/1/in", "deliveryMode": "shared",
                          "shareGroup": "others"}]}, "share group is outside the service scope"),
]
for change, message in cases:
    request = dict(base, **change)
    r = c.request(request)
    assert not r["ok"] and r["message"] == message, (change, r)
    expected = ("management_request_failed" if "matching subscribe" in message
                else "management_not_authorized")
    assert r["error"] == expected, (change, r)
assert c.request({"operation": "listPrincipals"})["result"]["principals"] == []
print("ok")
)PY"),
            "ok\n");
}

}  // namespace
}  // namespace zolt::test
