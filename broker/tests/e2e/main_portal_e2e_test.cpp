// The administration portal of the built service, from a bootstrapped data directory, driven by
// curl as an operator's tools would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "e2e/main_process.h"
#include "support/python.h"
#include "support/sockets.h"

namespace zolt::test {
namespace {

std::string curl(const std::string& arguments, int& status) {
  return run_command("curl --silent --show-error --max-time 10 " + arguments, "", status);
}

TEST(MainPortalE2eTest, SignInMeAndSignOutWithCurl) {
  TempDir dir;
  const std::string data = dir / "data";
  auto bootstrapped = run_broker({"bootstrap", "--data-dir", data});
  ASSERT_EQ(bootstrapped.status, 0) << bootstrapped.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bootstrapped.out, m,
                                std::regex("Admin password \\(shown once\\): (\\S+)")));
  const std::string password = m[1];
  const std::uint16_t port = free_loopback_port();
  const std::uint16_t portal_port = free_loopback_port();
  // Loopback only; the bootstrapped portal stays enabled.
  run_python(R"PY(
import re, sys
path, port, portal = sys.stdin.read().split()
text = open(path).read()
text = re.sub(r'(?m)^(tcp_bind|udp_bind) = ".*"$', r'\1 = "127.0.0.1:%s"' % port, text)
head, sep, tail = text.partition("\n[portal]\n")
assert re.search(r'(?m)^enabled = true$', tail)
tail = re.sub(r'(?m)^bind = ".*"$', 'bind = "127.0.0.1:%s"' % portal, tail, count=1)
open(path, "w").write(head + sep + tail)
)PY",
             data + "/zolt.toml " + std::to_string(port) + " " + std::to_string(portal_port));

  ProcessOptions options;
  options.env = {{"NO_COLOR", "1"}};
  options.unset_env = {"ZOLT_LOG"};
  BrokerProcess serve({"serve", "--data-dir", data}, options);
  ASSERT_TRUE(serve.wait_for_output("ZOLT broker started")) << serve.out();
  const std::string url = "http://127.0.0.1:" + std::to_string(portal_port);
  const std::size_t portal_started = serve.out().find(
      "ZOLT administration portal started portal=127.0.0.1:" + std::to_string(portal_port) +
      " scheme=http");
  ASSERT_NE(portal_started, std::string::npos) << serve.out();
  EXPECT_LT(portal_started, serve.out().find("ZOLT broker started"));

  const std::string jar = dir / "cookies";
  int status = 0;
  // curl reads the body from its standard input.
  const std::string body = R"({"username":"admin","password":")" + password + R"("})";
  const std::string signed_in =
      run_command("curl --silent --show-error --max-time 10 --include --cookie-jar " + jar +
                      " --data-binary @- " + url + "/api/v1/login",
                  body, status);
  ASSERT_EQ(status, 0) << signed_in;
  EXPECT_NE(signed_in.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << signed_in;
  ASSERT_TRUE(std::regex_search(signed_in, m, std::regex("\"csrfToken\":\"([A-Za-z0-9_-]{43})\"")))
      << signed_in;
  const std::string csrf = m[1];
  ASSERT_TRUE(std::regex_search(signed_in, m, std::regex("zolt_portal=([A-Za-z0-9_-]{43});")));
  const std::string token = m[1];

  const std::string me = curl("--cookie " + jar + " " + url + "/api/v1/me", status);
  EXPECT_EQ(me, R"({"clientId":"zolt-admin","csrfToken":")" + csrf + R"(","username":"admin"})");

  const std::string logout = curl("--include --cookie " + jar + " --cookie-jar " + jar +
                                      " --request POST " + url + "/api/v1/logout",
                                  status);
  EXPECT_NE(logout.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << logout;
  const std::string after =
      curl("--write-out ' %{http_code}' --cookie zolt_portal=" + token + " " + url + "/api/v1/me",
           status);
  EXPECT_EQ(after, R"({"error":"Session expired"} 401)");

  serve.send_signal(SIGINT);
  auto stopped = serve.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Neither the password nor a token reached the console.
  for (const std::string& secret : {password, token, csrf})
    EXPECT_EQ(stopped.out.find(secret), std::string::npos);
}

}  // namespace
}  // namespace zolt::test
