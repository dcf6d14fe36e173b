// The portal's JSON routes of the built `zolt-broker serve` on a bootstrapped data directory,
// driven over 127.0.0.1 by Python's http.client and by the ZOLT/1 test client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/main_process.h"
#include "support/python.h"
#include "support/zolt_client.h"

namespace zolt::test {
namespace {

using Json = nlohmann::json;

struct Answer {
  int status = 0;
  std::string set_cookie;
  std::string text;
  Json json;  // null when the body is not JSON
};

// One request through http.client, with the session cookie and CSRF token when given.
constexpr const char* kRequestScript = R"PY(
import http.client, json, sys
r = json.load(sys.stdin)
headers = {}
if r["cookie"]: headers["Cookie"] = "zolt_portal=" + r["cookie"]
if r["csrf"]: headers["X-CSRF-Token"] = r["csrf"]
body = r["body"].encode("utf-8") if r["body"] is not None else None
c = http.client.HTTPConnection("127.0.0.1", r["port"], timeout=20)
c.request(r["method"], r["path"], body=body, headers=headers)
a = c.getresponse()
text = a.read().decode("utf-8")
json.dump({"status": a.status, "setCookie": a.getheader("Set-Cookie") or "", "text": text},
          sys.stdout)
)PY";

class PortalRoutesE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    portal_port_ = free_port();
    auto bootstrapped = run_broker({"bootstrap", "--data-dir", data_, "--portal-bind",
                                    "127.0.0.1:" + std::to_string(portal_port_)});
    ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bootstrapped.out, m,
                                  std::regex("Admin password \\(shown once\\): (\\S+)")));
    admin_password_ = m[1];
    tcp_port_ = free_port();
    run_python(R"PY(
import re, sys
path, port = sys.stdin.read().split()
text = open(path).read()
text = re.sub(r'(?m)^(tcp_bind|udp_bind) = ".*"$', r'\1 = "127.0.0.1:%s"' % port, text)
open(path, "w").write(text)
)PY",
               data_ + "/zolt.toml " + std::to_string(tcp_port_));
    ProcessOptions options;
    options.env = {{"NO_COLOR", "1"}};
    options.unset_env = {"ZOLT_LOG"};
    serve_ = std::make_unique<BrokerProcess>(std::vector<std::string>{"serve", "--data-dir", data_},
                                             options);
    ASSERT_TRUE(serve_->wait_for_output("ZOLT_AES_ONLY_PUBLIC_KEY=")) << serve_->out();
    ASSERT_TRUE(serve_->wait_for_output("\n"));
    ASSERT_TRUE(std::regex_search(serve_->out(), m,
                                  std::regex("ZOLT_AES_ONLY_PUBLIC_KEY=([A-Za-z0-9_-]{43})")));
    pinned_key_ = m[1];

    Answer login = request(
        "POST", "/api/v1/login",
        Json{{"clientId", "zolt-admin"}, {"username", "admin"}, {"password", admin_password_}}
            .dump());
    ASSERT_EQ(login.status, 200) << login.text;
    ASSERT_TRUE(std::regex_search(login.set_cookie, m, std::regex("zolt_portal=([^;]+)")));
    cookie_ = m[1];
    csrf_ = login.json["csrfToken"];
  }

  void TearDown() override {
    if (serve_) {
      serve_->send_signal(SIGINT);
      serve_->wait();
    }
  }

  Answer request(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt) {
    const Json r = {{"port", portal_port_}, {"method", method},
                    {"path", path},         {"cookie", cookie_},
                    {"csrf", csrf_},        {"body", body ? Json(*body) : Json()}};
    const Json raw = Json::parse(run_python(kRequestScript, r.dump()));
    Answer answer{raw["status"], raw["setCookie"], raw["text"], nullptr};
    answer.json = Json::parse(answer.text, nullptr, false);
    if (answer.json.is_discarded()) answer.json = nullptr;
    return answer;
  }
  Answer send(const std::string& method, const std::string& path, const Json& body) {
    return request(method, path, std::optional<std::string>(body.dump()));
  }

  std::unique_ptr<ZoltClient> client() {
    ClientOptions options;
    options.port = tcp_port_;
    options.broker_public_key = pinned_key_;
    auto connected = ZoltClient::connect(options);
    EXPECT_TRUE(connected.ok()) << connected.error().joined();
    return connected.ok() ? std::move(connected).value() : nullptr;
  }

  bool lists_connection(const std::string& connection_id) {
    const Answer answer = request("GET", "/api/v1/connections");
    EXPECT_EQ(answer.status, 200) << answer.text;
    for (const auto& c : answer.json)
      if (c["connectionId"] == connection_id) return true;
    return false;
  }

  std::string error_of(const Answer& answer) {
    return answer.json.is_object() ? answer.json.value("error", "") : "";
  }

  TempDir dir_;
  std::string data_;
  std::string admin_password_;
  std::string pinned_key_;
  std::uint16_t portal_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::unique_ptr<BrokerProcess> serve_;
  std::string cookie_;
  std::string csrf_;
};

TEST_F(PortalRoutesE2eTest, APrincipalMadeInThePortalIsHeldToItsRulesWhileItIsConnected) {
  const Json principal = {
      {"clientId", "dev-1"},
      {"username", "device"},
      {"principalKind", "client"},
      {"publish", {"sensors/#"}},
      {"subscribe", {"cmd/#", "jobs/#"}},
      {"deliveryGrants",
       {{{"topicFilter", "cmd/#"}},
        {{"topicFilter", "jobs/#"}, {"deliveryMode", "shared"}, {"shareGroup", "workers"}}}}};
  const Answer created = send("POST", "/api/v1/principals", principal);
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string password = created.json["password"];
  EXPECT_EQ(password.size(), 32u);

  auto device = client();
  ASSERT_TRUE(device);
  auto authenticated = device->handshake("dev-1", "device", password);
  ASSERT_TRUE(authenticated.ok()) << authenticated.error().joined();
  EXPECT_TRUE(device->subscribe({.filter = "cmd/#"}).ok());
  EXPECT_TRUE(
      device->subscribe({.filter = "jobs/#", .subscription_id = "w", .share_group = "workers"})
          .ok());
  auto outside = device->subscribe({.filter = "other/#", .subscription_id = "o"});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "Subscribe refused: subscribe_not_authorized");
  EXPECT_TRUE(device->publish("sensors/t", "21.5").ok());
  auto refused = device->publish("cmd/x", "no");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Publish refused: publish_not_authorized");
  EXPECT_TRUE(lists_connection(device->connection_id()));

  // Without its publish ACL the live session is refused at its next Publish.
  Json changed = principal;
  changed["publish"] = Json::array();
  const Answer updated = send("PUT", "/api/v1/principals", changed);
  ASSERT_EQ(updated.status, 200) << updated.text;
  EXPECT_EQ(updated.json, Json({{"ok", true}}));
  refused = device->publish("sensors/t", "21.6");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Publish refused: publish_not_authorized");

  // Deleted, it is no longer authenticated: the broker ends the session at its next Publish.
  const Answer deleted =
      send("DELETE", "/api/v1/principals", Json{{"clientId", "dev-1"}, {"username", "device"}});
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_FALSE(device->publish("sensors/t", "21.7").ok());
  EXPECT_TRUE(serve_->wait_for_output("not authenticated")) << serve_->out();
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !lists_connection(device->connection_id());
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);

  // The signed-in administrator cannot delete itself.
  const Answer self =
      send("DELETE", "/api/v1/principals", Json{{"clientId", "zolt-admin"}, {"username", "admin"}});
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(error_of(self), "the current administrator cannot be deleted from the portal");

  const Answer audit = request("GET", "/api/v1/audit");
  ASSERT_EQ(audit.status, 200) << audit.text;
  std::vector<std::string> events;
  for (const auto& e : audit.json) {
    if (e["actor"] == "portal:zolt-admin:admin") events.push_back(e["eventType"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"principal_deleted", "principal_updated",
                                              "principal_provisioned"}));
}

TEST_F(PortalRoutesE2eTest, AGeneratedServiceKeyIsPkcs8V2AndOnlyItsPublicKeyIsStored) {
  const Json service = {{"serviceId", "billing"},
                        {"policy",
                         {{"permissions", {"principal.list"}},
                          {"principalKinds", {"client"}},
                          {"clientIdPatterns", {"*"}},
                          {"usernamePatterns", {"*"}}}}};
  const Answer generated = send("POST", "/api/v1/services/generate", service);
  ASSERT_EQ(generated.status, 201) << generated.text;
  const std::string pem = generated.json["privateKeyPem"];
  const std::string public_key = generated.json["servicePublicKey"];
  EXPECT_EQ(run_python(R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
a = json.load(sys.stdin)
pem = a["privateKeyPem"]
lines = pem.split("\r\n")
assert lines[0] == "-----BEGIN PRIVATE KEY-----" and lines[-2] == "-----END PRIVATE KEY-----"
assert lines[-1] == "" and "\n" not in pem.replace("\r\n", "")
der = base64.b64decode("".join(lines[1:-2]))
head = bytes.fromhex("3051020101300506032b657004220420")
assert len(der) == 83 and der[:16] == head and der[48:51] == bytes.fromhex("812100"), der.hex()
seed, public = der[16:48], der[51:]
derived = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
named = base64.urlsafe_b64decode(a["servicePublicKey"] + "=")
print(derived == public == named)
)PY",
                       generated.text),
            "True\n");

  const Answer listed = request("GET", "/api/v1/services");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.json[0]["ed25519PublicKey"], public_key);
  EXPECT_EQ(listed.json[0]["serviceId"], "billing");
  EXPECT_EQ(listed.json[0]["policy"], service["policy"]);
  EXPECT_EQ(listed.text.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(run_python("import sqlite3,sys\n"
                       "db=sqlite3.connect(sys.stdin.read().strip())\n"
                       "print([r for r in db.execute('SELECT * FROM zolt_management_services') "
                       "if 'PRIVATE' in repr(r)])\n",
                       data_ + "/zolt-broker.sqlite3"),
            "[]\n");

  // An array is no service object; a policy nested past the depth limit is refused before it is
  // read, and the portal goes on serving.
  const Answer array = request("POST", "/api/v1/services/generate", std::string("[]"));
  EXPECT_EQ(array.status, 400);
  EXPECT_EQ(error_of(array), "invalid service JSON");
  const std::string deep = R"({"serviceId":"deep","ed25519PublicKey":"k","policy":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  const Answer nested = request("PUT", "/api/v1/services", deep);
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(error_of(nested), "invalid service JSON");
  EXPECT_EQ(request("GET", "/healthz").json, Json({{"ok", true}}));

  const Answer removed = send("DELETE", "/api/v1/services", Json{{"serviceId", " billing "}});
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(request("GET", "/api/v1/services").json, Json::array());
}

TEST_F(PortalRoutesE2eTest, SettingsKeepTheStaticKeysAndRefuseWhatTheyMust) {
  const std::string keys_script = R"PY(
import sys, tomllib
c = tomllib.load(open(sys.stdin.read().strip(), "rb"))
print(c["encryption"].get("static_private_key"), c["management"].get("static_private_key"))
)PY";
  const std::string toml = data_ + "/zolt.toml";
  const std::string keys_before = run_python(keys_script, toml);
  ASSERT_NE(keys_before.find("None"), 0u) << keys_before;

  const Answer read = request("GET", "/api/v1/settings");
  ASSERT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(read.json["encryption"]["static_private_key"], nullptr);
  EXPECT_EQ(read.json["management"]["static_private_key"], nullptr);
  const Answer saved = request("PUT", "/api/v1/settings", read.text);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.json, Json({{"ok", true}, {"restartRequired", true}}));
  EXPECT_EQ(run_python(keys_script, toml), keys_before);  // tomllib reads the saved file

  const std::string file = read_file(toml);
  Json moved = read.json;
  moved["storage"]["sqlite_path"] = data_ + "/elsewhere.sqlite3";
  const Answer refused = send("PUT", "/api/v1/settings", moved);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused),
            "changing the SQLite data directory requires a broker migration and is not "
            "supported from the portal");
  EXPECT_EQ(read_file(toml), file);

  const Answer malformed = request("PUT", "/api/v1/settings", std::string("{\"listener\":\n["));
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(std::regex_search(error_of(malformed), std::regex(" at line 2 column \\d+$")))
      << malformed.text;
  EXPECT_EQ(read_file(toml), file);

  const Answer audit = request("GET", "/api/v1/audit");
  ASSERT_FALSE(audit.json.empty()) << audit.text;
  EXPECT_EQ(audit.json[0]["eventType"], "runtime_configuration_updated");
  EXPECT_EQ(audit.json[0]["actor"], "portal:zolt-admin:admin");
}

TEST_F(PortalRoutesE2eTest, LogsShowTodaysStartAndRefuseDaysThatAreNotDates) {
  const Answer today = request("GET", "/api/v1/logs");
  ASSERT_EQ(today.status, 200) << today.text;
  EXPECT_EQ(today.json["day"], today.json["today"]);
  bool started = false;
  for (const auto& entry : today.json["logs"]) started |= entry["message"] == "ZOLT broker started";
  EXPECT_TRUE(started) << today.text;

  const Answer filtered = request("GET", "/api/v1/logs?level=warn&search=started");
  ASSERT_EQ(filtered.status, 200);
  EXPECT_EQ(filtered.json["logs"], Json::array());

  for (const std::string day : {"2024-02-30", "..%2Fx", "../x", "2024-3-9", ""}) {
    const Answer bad = request("GET", "/api/v1/logs?day=" + day);
    EXPECT_EQ(bad.status, 400) << day;
    EXPECT_EQ(error_of(bad), "invalid log day; use YYYY-MM-DD") << day;
  }
  const Answer past = request("GET", "/api/v1/logs?day=2024-02-29");
  ASSERT_EQ(past.status, 200);
  EXPECT_EQ(past.json["logs"], Json::array());

  const Answer dashboard = request("GET", "/api/v1/dashboard");
  ASSERT_EQ(dashboard.status, 200);
  EXPECT_EQ(dashboard.json["principals"], 1);
  EXPECT_EQ(dashboard.json["enabledPrincipals"], 1);
}

// Sign-in attempts through http.client from `source`, one connection each: status, body, seconds.
constexpr const char* kSignInScript = R"PY(
import http.client, json, sys, time
r = json.load(sys.stdin)
out = []
for password in r["passwords"]:
    c = http.client.HTTPConnection("127.0.0.1", r["port"], timeout=60,
                                   source_address=(r["source"], 0))
    started = time.monotonic()
    c.request("POST", "/api/v1/login", body=json.dumps({"username": "admin", "password": password}))
    a = c.getresponse()
    out.append({"status": a.status, "text": a.read().decode("utf-8"),
                "seconds": time.monotonic() - started})
json.dump(out, sys.stdout)
)PY";

TEST_F(PortalRoutesE2eTest, FailedSignInsAreWarnedWithoutThePasswordAndSlowTheirAddress) {
  const std::string guess = "Tr0ub4dor&3-guessed";
  auto sign_ins = [&](const std::string& source, const std::vector<std::string>& passwords) {
    const Json r = {{"port", portal_port_}, {"source", source}, {"passwords", passwords}};
    return Json::parse(run_python(kSignInScript, r.dump()));
  };
  const Json guessed = sign_ins("127.0.0.2", std::vector<std::string>(6, guess));
  ASSERT_EQ(guessed.size(), 6u);
  for (const auto& answer : guessed) {
    EXPECT_EQ(answer["status"], 401);
    EXPECT_EQ(answer["text"], R"({"error":"Invalid administrator credentials"})");
  }
  // After five failures the sixth waited its turn (a second at first) before it was checked.
  EXPECT_GE(guessed[5]["seconds"].get<double>(), 0.9) << guessed.dump();
  const Json other = sign_ins("127.0.0.3", {admin_password_});
  EXPECT_EQ(other[0]["status"], 200) << other.dump();

  serve_->send_signal(SIGINT);
  const ProcessResult stopped = serve_->wait();
  serve_.reset();
  const std::string day_files = [&] {
    std::string all;
    for (const auto& file : std::filesystem::directory_iterator(data_ + "/logs"))
      all += read_file(file.path().string());
    return all;
  }();
  for (const std::string* text : {&stopped.out, &stopped.err, &day_files}) {
    EXPECT_EQ(text->find(guess), std::string::npos) << *text;
    EXPECT_EQ(text->find(admin_password_), std::string::npos);
  }
  auto lines_with = [](const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
  };
  const auto console = lines_with(stopped.out, "portal sign-in failed");
  ASSERT_EQ(console.size(), 6u) << stopped.out;
  for (const auto& line : console) {
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("client_id=zolt-admin"), std::string::npos) << line;
    EXPECT_NE(line.find("username=admin"), std::string::npos) << line;
    EXPECT_NE(line.find("remote=127.0.0.2:"), std::string::npos) << line;
  }
  const auto stored = lines_with(day_files, "\"portal sign-in failed\"");
  ASSERT_EQ(stored.size(), 6u) << day_files;
  const Json entry = Json::parse(stored[0]);
  EXPECT_EQ(entry["level"], "WARN");
  EXPECT_EQ(entry["fields"]["client_id"], "zolt-admin");
  EXPECT_EQ(entry["fields"]["username"], "admin");
  EXPECT_TRUE(entry["fields"]["remote"].get<std::string>().starts_with("127.0.0.2:")) << stored[0];
}

}  // namespace
}  // namespace zolt::test
