// Failed Auths over real sockets from other loopback addresses: slowed per address and client id,
// with their answers unchanged.
#include <gtest/gtest.h>

#include <future>

#include "broker_test_support.h"

namespace zolt::broker::test {
namespace {

using namespace std::chrono_literals;

const Principal kDevice{"device-a", "sensor", "device-a password"};
const Principal kNeighbour{"device-b", "sensor", "device-b password"};

// Hello and Auth from `source`; the AuthOk header, or the client's "authentication failed (...)".
Result<Json> auth_from(Broker& broker, const std::string& source, const Principal& p,
                       const std::string& password) {
  auto options = broker.options();
  options.local_address = source;
  options.timeout = zolt::test::Millis(60'000);
  ZOLT_TRY(auto client, zolt::test::ZoltClient::connect(options));
  ZOLT_TRY(Json hello_ack, client->hello());
  return client->auth(p.client_id, p.username, password);
}

TEST(BrokerAuth, FailuresSlowTheirAddressAndClientIdOnly) {
  Broker broker(Mode::kPlain, {kDevice, kNeighbour});
  // Long enough that everything the test does meanwhile ends well within it.
  broker.state().auth_failures =
      std::make_shared<SignInThrottle>(SignInThrottle::Options{.first_wait = 10s, .max_wait = 10s});
  for (int i = 0; i < 5; ++i) {
    auto refused = auth_from(broker, "127.0.0.2", kDevice, "wrong password");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().joined(), "authentication failed (authentication_failed)");
  }

  // The sixth Auth of that client id from that address waits its turn, right password or not.
  auto slowed = std::async(std::launch::async, [&] {
    return auth_from(broker, "127.0.0.2", kDevice, kDevice.password);
  });
  // Neither its neighbour behind the same address nor the same client id elsewhere waits.
  auto neighbour = auth_from(broker, "127.0.0.2", kNeighbour, kNeighbour.password);
  EXPECT_TRUE(neighbour.ok()) << neighbour.error().joined();
  auto elsewhere = auth_from(broker, "127.0.0.3", kDevice, kDevice.password);
  EXPECT_TRUE(elsewhere.ok()) << elsewhere.error().joined();
  auto neighbour_wrong = auth_from(broker, "127.0.0.2", kNeighbour, "wrong password");
  EXPECT_FALSE(neighbour_wrong.ok());
  EXPECT_EQ(slowed.wait_for(0s), std::future_status::timeout)
      << "the sixth Auth of device-a from 127.0.0.2 was answered before its wait";

  auto late = slowed.get();
  ASSERT_TRUE(late.ok()) << late.error().joined();
  EXPECT_EQ(late.value()["principal"]["clientId"], kDevice.client_id);
}

}  // namespace
}  // namespace zolt::broker::test
