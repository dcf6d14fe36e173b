// zolt-test-connect: one ZOLT/1 session that stays open until standard input closes, so that
// tests outside C++ (the browser suite) can watch a live, authenticated client. It pins the
// broker's AES-only key, authenticates, subscribes to each FILTER, prints "connected <id>" and
// then pings every few seconds so the idle time-out never ends it.
//
//   ZOLT_TEST_PASSWORD=... zolt-test-connect PORT BROKER_PUBLIC_KEY CLIENT_ID USERNAME [FILTER...]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/zolt_client.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "zolt-test-connect: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: PORT BROKER_PUBLIC_KEY CLIENT_ID USERNAME [FILTER...]");
  const char* password = std::getenv("ZOLT_TEST_PASSWORD");
  if (password == nullptr) return fail("ZOLT_TEST_PASSWORD is not set");

  zolt::test::ClientOptions options;
  options.port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  options.broker_public_key = argv[2];
  auto client = zolt::test::ZoltClient::connect(options);
  if (!client.ok()) return fail(client.error().joined());
  auto auth = (*client)->handshake(argv[3], argv[4], password);
  if (!auth.ok()) return fail(auth.error().joined());
  for (int i = 5; i < argc; ++i) {
    zolt::test::SubscribeOptions subscription;
    subscription.filter = argv[i];
    subscription.subscription_id = "sub-" + std::to_string(i - 4);
    auto subscribed = (*client)->subscribe(subscription);
    if (!subscribed.ok()) return fail(subscribed.error().joined());
  }
  std::printf("connected %s\n", (*client)->connection_id().c_str());
  std::fflush(stdout);

  pollfd input{STDIN_FILENO, POLLIN, 0};
  char buffer[256];
  for (;;) {
    const int ready = ::poll(&input, 1, 3000);
    if (ready > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    if (ready == 0) {
      auto pong = (*client)->ping();
      if (!pong.ok()) return fail(pong.error().joined());
    }
  }
  (*client)->disconnect();
  return 0;
}
