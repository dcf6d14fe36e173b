// Failed portal sign-ins over real sockets from other loopback addresses: each one logged without
// its password, and an address that keeps failing slowed on its own, with its answers unchanged.
#include <gtest/gtest.h>

#include <future>

#include "portal_test_support.h"
#include "support/event_sink.h"

namespace zolt::portal::test {
namespace {

using namespace std::chrono_literals;
using zolt::test::ScopedEventSink;

constexpr const char* kWrongPassword = "not the admin password";
constexpr const char* kRefused = R"({"error":"Invalid administrator credentials"})";

std::string login_body(const std::string& password) {
  return std::string(R"({"username":"admin","password":")") + password + R"("})";
}

TEST(PortalSignIn, FailuresFromOneAddressSlowThatAddressOnly) {
  ScopedEventSink events(events::Level::kWarn);
  // A wait long enough that everything the test does meanwhile ends well within it.
  PortalHarness portal({}, {},
                       std::make_shared<SignInThrottle>(
                           SignInThrottle::Options{.first_wait = 10s, .max_wait = 10s}));
  for (int i = 0; i < 5; ++i) {
    Answer refused =
        portal.send_from("127.0.0.2", "POST", "/api/v1/login", login_body(kWrongPassword));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kRefused);
  }

  // The sixth attempt from that address waits its turn, even with the right password.
  auto slowed = std::async(std::launch::async, [&] {
    return portal.send_from("127.0.0.2", "POST", "/api/v1/login", login_body(kAdminPassword));
  });
  // Meanwhile another address signs in, and fails, without waiting.
  Answer other = portal.send_from("127.0.0.3", "POST", "/api/v1/login", login_body(kAdminPassword));
  EXPECT_EQ(other.status, 200) << other.raw;
  Answer other_refused =
      portal.send_from("127.0.0.3", "POST", "/api/v1/login", login_body(kWrongPassword));
  EXPECT_EQ(other_refused.status, 401);
  EXPECT_EQ(other_refused.body, kRefused);
  EXPECT_EQ(portal.send("GET", "/healthz").status, 200);
  EXPECT_EQ(slowed.wait_for(0s), std::future_status::timeout)
      << "the sixth attempt from 127.0.0.2 was answered before its wait";

  // Once its turn comes it is checked like any other.
  Answer late = slowed.get();
  EXPECT_EQ(late.status, 200) << late.raw;
  EXPECT_TRUE(late.header("Set-Cookie").value_or("").starts_with("zolt_portal="));

  const auto failed = events->find("portal sign-in failed");
  ASSERT_EQ(failed.size(), 6u);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const auto& event = failed[i];
    EXPECT_EQ(event.level, events::Level::kWarn);
    EXPECT_EQ(event.target, "zolt_broker::portal");
    EXPECT_EQ(event.field("client_id"), kAdminClientId);
    EXPECT_EQ(event.field("username"), kAdminUser);
    EXPECT_TRUE(event.field("remote").value_or("").starts_with(i < 5 ? "127.0.0.2:" : "127.0.0.3:"))
        << event.field("remote").value_or("");
  }
  for (const auto& event : events->events())
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find(kWrongPassword), std::string::npos) << event.message << " " << name;
      EXPECT_EQ(value.find(kAdminPassword), std::string::npos) << event.message << " " << name;
    }
}

}  // namespace
}  // namespace zolt::portal::test
