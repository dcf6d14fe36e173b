// The built `zolt-broker serve` under a flood from one address (127.0.0.2): idle management
// connections, half-sent portal requests and client connections that never authenticate. Another
// address (127.0.0.3) still logs in to the management API with the independent Python client,
// checks the portal's health and signs in with curl, and authenticates ZOLT clients; its
// authenticated sessions never count against it. Refusals reach the console as a few warnings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "auth/auth.h"
#include "e2e/main_process.h"
#include "support/python.h"
#include "support/sockets.h"
#include "support/zolt_client.h"

namespace zolt::test {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MainAdmissionE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    auto bootstrapped = run_broker({"bootstrap", "--data-dir", data_});
    ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bootstrapped.out, m,
                                  std::regex("Admin password \\(shown once\\): (\\S+)")));
    password_ = m[1];
    key_file_ = dir_ / "service.pem";
    auto made = run_broker({"generate-management-service-key", "--private-key-file", key_file_});
    ASSERT_EQ(made.status, 0) << made.err;
    auto static_key = run_broker({"generate-aes-only-private-key"});
    ASSERT_EQ(static_key.status, 0);
    const Json policy = {
        {"permissions", {"principal.provision"}}, {"principalKinds", {"device"}},
        {"clientIdPatterns", {"dev-*"}},          {"usernamePatterns", {"u*"}},
        {"allowedDeliveryModes", {"broadcast"}},  {"publishTopicPatterns", {"dev/*/out"}}};
    auto saved = auth::save_management_service(data_ + "/zolt-broker.sqlite3", "e2e-test",
                                               Json{{"serviceId", "provisioner"},
                                                    {"ed25519PublicKey", trimmed(made.out)},
                                                    {"policy", policy}});
    ASSERT_TRUE(saved.ok()) << saved.error().joined();

    port_ = free_port();
    management_port_ = free_port();
    portal_port_ = free_port();
    // Every listener on 127.0.0.1, which the other loopback addresses reach too. The client
    // listener's cap is above what one address may hold unauthenticated (256) plus the good
    // address's sessions, and below the flood, so that without admission the flood fills it.
    run_python(R"PY(
import re, sys
path, port, mport, pport, key = sys.stdin.read().split()
text = open(path).read()
text = re.sub(r'(?m)^(tcp_bind|udp_bind) = ".*"$', r'\1 = "127.0.0.1:%s"' % port, text)
text = re.sub(r'(?m)^max_connections = .*$', 'max_connections = 520', text)
head, sep, tail = text.partition("\n[management]\n")
section, blank, rest = tail.partition("\n\n")
section = "\n".join(["enabled = true", 'bind = "127.0.0.1:%s"' % mport,
                     "encryption_enabled = true", 'static_private_key = "%s"' % key,
                     "max_request_bytes = 65536", "authentication_timeout_seconds = 60",
                     "request_timeout_seconds = 60"])
text = head + sep + section + blank + rest
head, sep, tail = text.partition("\n[portal]\n")
assert re.search(r'(?m)^enabled = true$', tail)
tail = re.sub(r'(?m)^bind = ".*"$', 'bind = "127.0.0.1:%s"' % pport, tail, count=1)
open(path, "w").write(head + sep + tail)
)PY",
               data_ + "/zolt.toml " + std::to_string(port_) + " " +
                   std::to_string(management_port_) + " " + std::to_string(portal_port_) + " " +
                   trimmed(static_key.out));
  }

  void TearDown() override {
    for (const int fd : held_) ::close(fd);
  }

  // `count` connections from 127.0.0.2, each sent `bytes` and then left open.
  void flood(std::uint16_t port, int count, const std::string& bytes) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_loopback(port, "127.0.0.2");
      ASSERT_GE(fd, 0) << "connection " << i;
      if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      held_.push_back(fd);
    }
  }

  TempDir dir_;
  std::string data_;
  std::string password_;
  std::string key_file_;
  std::uint16_t port_ = 0;
  std::uint16_t management_port_ = 0;
  std::uint16_t portal_port_ = 0;
  std::vector<int> held_;
};

TEST_F(MainAdmissionE2eTest, AFloodFromOneAddressLeavesAnotherAddressEveryService) {
  ProcessOptions options;
  options.env = {{"NO_COLOR", "1"}};
  options.unset_env = {"ZOLT_LOG"};
  BrokerProcess serve({"serve", "--data-dir", data_}, options);
  ASSERT_TRUE(serve.wait_for_output("ZOLT_AES_ONLY_PUBLIC_KEY=")) << serve.out();
  ASSERT_TRUE(serve.wait_for_output("\n"));
  std::smatch m;
  const std::string started = serve.out();
  ASSERT_TRUE(
      std::regex_search(started, m, std::regex("ZOLT_AES_ONLY_PUBLIC_KEY=([A-Za-z0-9_-]{43})")));
  const std::string pinned = m[1];
  const auto began = std::chrono::steady_clock::now();

  flood(management_port_, 100, "");
  flood(portal_port_, 300, "POST /api/v1/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  flood(port_, 600, "");

  // The management API: a login and a provision from the other address.
  const std::string provisioned = run_python(
      R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from zolt_mgmt_client import *
c = Client(int(sys.argv[2]), source="127.0.0.3")
assert c.login("provisioner", load_service_key(sys.argv[3])) == {"ok": True, "serviceId": "provisioner"}
r = c.request({"operation": "provisionPrincipal", "clientId": "dev-1", "username": "u1",
               "principalKind": "device", "publish": ["dev/1/out"], "subscribe": []})
assert r["ok"], r
print(r["result"]["password"])
)PY",
      "",
      {std::string(ZOLT_TEST_SOURCE_DIR) + "/support", std::to_string(management_port_),
       key_file_});
  const std::string device_password = trimmed(provisioned);
  ASSERT_EQ(device_password.size(), 43u) << provisioned;

  // The portal: its health and a sign-in, with curl.
  const std::string url = "http://127.0.0.1:" + std::to_string(portal_port_);
  const std::string curl = "curl --silent --show-error --max-time 20 --interface 127.0.0.3 ";
  int status = 0;
  EXPECT_EQ(run_command(curl + url + "/healthz", "", status), R"({"ok":true})");
  EXPECT_EQ(status, 0);
  const std::string signed_in =
      run_command(curl + "--write-out ' %{http_code}' --data-binary @- " + url + "/api/v1/login",
                  R"({"username":"admin","password":")" + password_ + R"("})", status);
  EXPECT_TRUE(signed_in.ends_with(" 200")) << signed_in;

  // The client listener: more authenticated sessions from one address than it may hold
  // unauthenticated.
  ClientOptions client_options;
  client_options.port = port_;
  client_options.broker_public_key = pinned;
  client_options.local_address = "127.0.0.3";
  client_options.timeout = std::chrono::seconds(20);
  std::vector<std::unique_ptr<ZoltClient>> clients;
  for (int i = 0; i < 257; ++i) {
    auto client = ZoltClient::connect(client_options);
    ASSERT_TRUE(client.ok()) << i << ": " << client.error().joined();
    auto auth = (*client)->handshake("dev-1", "u1", device_password);
    ASSERT_TRUE(auth.ok()) << i << ": " << auth.error().joined();
    clients.push_back(std::move(client).value());
  }
  ASSERT_TRUE(clients.back()->publish("dev/1/out", "still served").ok());
  const auto elapsed = std::chrono::steady_clock::now() - began;

  clients.clear();
  serve.send_signal(SIGINT);
  auto ended = serve.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;

  // Each listener refused some of the flood, and said so at most once per ten seconds.
  const std::size_t allowed =
      1 + static_cast<std::size_t>(
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 10);
  // Counted by their texts: on a slow machine the held connections meet their own time-outs too.
  for (const std::string& refusal :
       {std::string("error=\"too many management connections awaiting login from this address\""),
        std::string("error=\"too many unanswered portal requests from this address\""),
        std::string("error=\"too many connections awaiting authentication from this address\"")}) {
    const std::size_t warnings = count_of(ended.out, refusal);
    EXPECT_GE(warnings, 1u) << refusal << "\n" << ended.out;
    EXPECT_LE(warnings, allowed) << refusal;
  }
}

}  // namespace
}  // namespace zolt::test
