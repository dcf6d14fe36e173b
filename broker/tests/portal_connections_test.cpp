// The connections view over a live in-process broker on 127.0.0.1: which sessions it shows and
// what it reads of each.
#include <gtest/gtest.h>

#include <algorithm>

#include "broker_test_support.h"
#include "portal/routes.h"

namespace zolt::portal {
namespace {

using broker::test::Broker;
using broker::test::Mode;
using broker::test::Principal;

// kA and kB have different client ids and usernames, so a snapshot can be matched to its owner by
// client id. kB's last list holds "#", which covers the filters "x" and "y" it subscribes to
// below.
const Principal kA{"ca", "ua", "password-of-a", {"a/#"}, {"a/#", "b"}};
const Principal kB{"cb", "ub", "password-of-b", {}, {"#"}};

std::string local(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(PortalConnections, AuthenticatedSessionsOnlyWithPeersKeysAndSubscriptions) {
  Broker broker(Mode::kAesOnly, {kA, kB});
  // This session says hello but never logs in. It stays open for the whole test, so three
  // connections exist while the view must hold two.
  auto unauthenticated = broker.connect();
  ASSERT_TRUE(unauthenticated && unauthenticated->hello().ok());
  auto a = broker.login(kA);
  auto b = broker.login(kB);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->subscribe({.filter = "x"}).ok());
  // One subscription leaves its id out and this one names it; both must count, which gives the 2
  // expected of b.
  ASSERT_TRUE(b->subscribe({.filter = "y", .subscription_id = "sub-2"}).ok());
  // Only a binds a UDP peer, so b shows how an absent one reads: nullopt in the snapshot and null
  // in the JSON.
  auto udp = zolt::test::UdpClient::open(*a, "127.0.0.1", broker.udp_port());
  ASSERT_TRUE(udp.ok()) << udp.error().joined();
  ASSERT_TRUE((*udp)->bind().ok());

  const auto snapshots = connection_snapshots(broker.state());
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_LT(snapshots[0].connection_id, snapshots[1].connection_id);
  // The list is ordered by connection id, and the test does not assume that logging in first gives
  // the lower one. It picks each side by client id instead.
  const auto& sa = snapshots[0].client_id == "ca" ? snapshots[0] : snapshots[1];
  const auto& sb = snapshots[0].client_id == "ca" ? snapshots[1] : snapshots[0];
  EXPECT_EQ(sa.connection_id, a->connection_id());
  EXPECT_EQ(sa.username, "ua");
  EXPECT_EQ(sa.principal_kind, "client");
  // The broker's remote port for a peer is the port the client's own socket is bound to, hence
  // local_port().
  EXPECT_EQ(sa.tcp_remote, local(a->local_port()));
  EXPECT_EQ(sa.udp_remote, local((*udp)->local_port()));
  EXPECT_TRUE(sa.encrypted);
  EXPECT_EQ(sa.subscription_count, 0u);
  EXPECT_EQ(sb.udp_remote, std::nullopt);
  EXPECT_EQ(sb.subscription_count, 2u);

  const Json json = connection_snapshot_json(snapshots);
  ASSERT_EQ(json.size(), 2u);
  const Json& jb = json[0]["clientId"] == "cb" ? json[0] : json[1];
  // The whole object is compared, so an added, missing or renamed key fails here too.
  EXPECT_EQ(jb, Json({{"clientId", "cb"},
                      {"connectionId", b->connection_id()},
                      {"encrypted", true},
                      {"principalKind", "client"},
                      {"subscriptionCount", 2},
                      {"tcpRemote", local(b->local_port())},
                      {"udpRemote", nullptr},
                      {"username", "ub"}}));
}

TEST(PortalConnections, TlsWithoutRecordKeysIsNotEncryptedAndTheListIsSorted) {
  Broker broker(Mode::kTls, {kA, kB});
  std::vector<std::unique_ptr<zolt::test::ZoltClient>> clients;
  for (int i = 0; i < 6; ++i) {
    // Odd turns log in as kA and even ones as kB, so each principal holds three sessions at once
    // and each session is listed by itself. The vector owns the clients and keeps them connected.
    clients.push_back(broker.login(i % 2 ? kA : kB));
    ASSERT_TRUE(clients.back());
  }
  const auto snapshots = connection_snapshots(broker.state());
  ASSERT_EQ(snapshots.size(), 6u);
  EXPECT_TRUE(std::is_sorted(snapshots.begin(), snapshots.end(),
                             [](const ConnectionSnapshot& x, const ConnectionSnapshot& y) {
                               return x.connection_id < y.connection_id;
                             }));
  // The flag speaks of record keys, not of the transport, so it is false even though these
  // sessions run over TLS.
  for (const auto& s : snapshots) EXPECT_FALSE(s.encrypted) << s.connection_id;

  // A client that leaves is gone from the next view.
  clients.front()->disconnect();
  // The broker notices the disconnect in its own time, so the size is polled until 6 becomes 5.
  EXPECT_TRUE(broker.eventually([&] { return connection_snapshots(broker.state()).size() == 5; }));
}

}  // namespace
}  // namespace zolt::portal
