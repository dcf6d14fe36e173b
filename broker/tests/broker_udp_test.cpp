// The UDP listener over 127.0.0.1: best-effort publishes reaching TCP subscribers, binding and
// answers, and bad datagrams dropped with their reason while the listener keeps serving.
#include <gtest/gtest.h>

#include "broker_pubsub_helpers.h"
#include "support/event_sink.h"

namespace zolt::broker::test {
namespace {

using zolt::test::ScopedEventSink;
using zolt::test::UdpClient;

// The publish list covers u/ and nothing else, so a publish to v/x is refused. With no explicit
// grants, the "#" subscribe filter brings one broadcast grant.
const Principal kPub{"cp", "pub", "pub-password", {"u/#"}, {"#"}};
const Principal kSub{"cs", "sub", "sub-password", {}, {"#"}};

// A failed open is recorded as a non-fatal failure and returns null, so callers must assert the
// pointer before using it. The client is opened from the session, which lets its datagrams match
// the session's encryption mode; the overload taking a bare token and std::nullopt does not manage
// that under kAesOnly.
std::unique_ptr<UdpClient> open_udp(Broker& broker, ZoltClient& session) {
  auto udp = UdpClient::open(session, "127.0.0.1", broker.udp_port());
  EXPECT_TRUE(udp.ok()) << udp.error().joined();
  return udp.ok() ? std::move(udp).value() : nullptr;
}

class BrokerUdpPublish : public ::testing::TestWithParam<Mode> {};

TEST_P(BrokerUdpPublish, ReachesTcpSubscribersWithSequenceZeroAndIsNotRetained) {
  Broker broker(GetParam(), {kPub, kSub});
  auto pub = broker.login(kPub);
  auto sub = broker.login(kSub);
  ASSERT_TRUE(pub && sub);
  // Both subscriptions must be in place before the datagram is sent: a UDP publication is not
  // retained, so a later subscriber could not catch up on it.
  ASSERT_TRUE(sub->subscribe({.filter = "u/#"}).ok());
  ASSERT_TRUE(pub->subscribe({.filter = "u/#", .subscription_id = "own"}).ok());
  auto udp = open_udp(broker, *pub);
  ASSERT_TRUE(udp);
  // No UdpBind needed to publish.
  ASSERT_TRUE(udp->publish("u/x", "best effort", Json{{"k", 1}}).ok());
  Record m = next_message(*sub);
  EXPECT_EQ(m.header["topic"], "u/x");
  // Zero means that the Message took no number in the topic's sequence; the TCP publish at the end
  // of this test relies on that.
  EXPECT_EQ(m.header["topicSequence"], 0);
  EXPECT_EQ(m.header["replay"], false);
  EXPECT_EQ(m.header["metadata"], Json({{"k", 1}}));
  EXPECT_EQ(m.header["publisher"], Json({{"clientId", "cp"}}));
  EXPECT_EQ(m.payload, "best effort");
  EXPECT_EQ(m.encrypted, GetParam() != Mode::kPlain);
  // The publisher gets its own copy and no PubAck.
  Record own = next_message(*pub);
  EXPECT_EQ(own.header["subscriptionId"], "own");
  // A PubAck or a second copy would show up here, since the publisher's one expected Message has
  // just been read.
  EXPECT_TRUE(quiet(*pub));
  // Refused by the publish ACL: the refusal comes back over the session's TCP connection.
  ASSERT_TRUE(udp->publish("v/x", "no").ok());
  auto refused = pub->expect(RecordType::Error);
  ASSERT_TRUE(refused.ok()) << refused.error().joined();
  EXPECT_EQ(refused->header["code"], "publish_not_authorized");
  // The field is present but empty, so a client cannot match this Error to one of its requests.
  EXPECT_EQ(refused->header["requestId"], "");
  EXPECT_TRUE(quiet(*sub));

  // Not retained: a replay shows nothing, and the first TCP publication still gets sequence 1.
  ASSERT_TRUE(sub->subscribe({.filter = "u/#", .subscription_id = "r", .from = "earliest"}).ok());
  EXPECT_TRUE(quiet(*sub));
  auto acked = pub->publish("u/x", "tcp");
  ASSERT_TRUE(acked.ok()) << acked.error().joined();
  // Had the earlier datagram to the same topic used up a number, this would be 2.
  EXPECT_EQ((*acked)["topicSequence"], 1);
}

// Test names must be unique within the suite, and this generator calls every mode but kPlain
// "AesOnly". Adding a third mode to the values needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(Modes, BrokerUdpPublish, ::testing::Values(Mode::kPlain, Mode::kAesOnly),
                         [](const auto& info) {
                           return info.param == Mode::kPlain ? std::string("Plain")
                                                             : std::string("AesOnly");
                         });

TEST(BrokerUdp, SharedGroupGetsOneCopyAndNothingStaysPending) {
  // The explicit shared grant for group "g" takes the place of the broadcast grant that an empty
  // list would give. Both workers log in as this one principal and form the group's two members.
  const Principal worker{"cw", "worker", "worker-password", {}, {"u/#"}, {{"u/#", "shared", "g"}}};
  Broker broker(Mode::kPlain, {kPub, worker});
  auto pub = broker.login(kPub);
  auto w1 = broker.login(worker);
  auto w2 = broker.login(worker);
  ASSERT_TRUE(pub && w1 && w2);
  ASSERT_TRUE(w1->subscribe({.filter = "u/#", .subscription_id = "a", .share_group = "g"}).ok());
  ASSERT_TRUE(w2->subscribe({.filter = "u/#", .subscription_id = "b", .share_group = "g"}).ok());
  auto udp = open_udp(broker, *pub);
  ASSERT_TRUE(udp);
  ASSERT_TRUE(udp->publish("u/x", "1").ok());
  int got = 0;
  // Which member is chosen is not fixed, so both are read and a timeout simply counts as no copy.
  // One delivery gives 1, a copy to each would give 2, and a lost datagram 0.
  for (auto* w : {w1.get(), w2.get()}) {
    auto r = w->receive(kQuiet);
    if (r.ok()) {
      ++got;
      EXPECT_EQ(seq_of(*r), 0u);
    }
  }
  EXPECT_EQ(got, 1);
  // The test acknowledges nothing itself, so a delivery recorded as pending would still be counted
  // here.
  EXPECT_EQ(pending_count(broker), 0u);
}

TEST(BrokerUdp, BindPingAndSourceCheck) {
  Broker broker(Mode::kPlain, {kPub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  auto a = open_udp(broker, *pub);
  ASSERT_TRUE(a);
  auto bound = a->bind();
  ASSERT_TRUE(bound.ok()) << bound.error().joined();
  EXPECT_EQ((*bound)["udpAssociationToken"], pub->udp_association_token());
  EXPECT_GT((*bound)["timestamp"].get<std::uint64_t>(), 1600000000000u);
  EXPECT_FALSE(bound->contains("requestId"));
  auto pong = a->ping();
  ASSERT_TRUE(pong.ok()) << pong.error().joined();
  EXPECT_EQ((*pong)["udpAssociationToken"], pub->udp_association_token());

  ScopedEventSink sink(events::Level::kDebug);
  // Same token, but a socket of its own and therefore another local port, which is what the source
  // check must notice. The short timeout limits the wait for an answer that should not come.
  auto b = UdpClient::open("127.0.0.1", broker.udp_port(), pub->udp_association_token(),
                           std::nullopt, std::chrono::milliseconds(300));
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*b)->bind().ok());  // not answered: another source
  auto dropped = sink->wait_for("dropped ZOLT UDP datagram");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->field("error"), "UDP source mismatch");
  EXPECT_EQ(dropped->field("remote"), "127.0.0.1:" + std::to_string((*b)->local_port()));
  // The first binding stays and is renewed from its own address.
  EXPECT_TRUE(a->bind().ok());
}

// Each bad datagram is dropped with its reason; a valid Ping after all of them is answered.
TEST(BrokerUdp, BadDatagramsAreDroppedAndTheListenerKeepsServing) {
  Broker broker(Mode::kPlain, {kPub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  const std::string token = pub->udp_association_token();
  // Builds a well-formed datagram, so that each case below is wrong just where it is altered.
  auto datagram = [](RecordType type, Json header, std::string_view payload = "") {
    return plain_record(type, std::move(header), payload, protocol::kDatagramMagic);
  };
  // Two faults at once: the expected reason is the unknown token, which shows that the association
  // is looked up before the record type is judged.
  std::string bad_type = datagram(RecordType::Ping, {{"udpAssociationToken", "nobody"}});
  bad_type[3] = 99;
  // Byte 11 is the first byte after the prefix, the header's opening brace. Both lengths stay
  // correct, so it is the JSON parsing that fails.
  std::string not_json = datagram(RecordType::Ping, {{"udpAssociationToken", token}});
  not_json[11] = '[';
  std::string wrong_length = datagram(RecordType::Ping, {{"udpAssociationToken", token}}) + "x";
  std::string big_header = datagram(
      RecordType::Publish, {{"udpAssociationToken", token}, {"pad", std::string(1100, 'p')}});
  std::string bad_version = datagram(RecordType::Ping, {{"udpAssociationToken", token}});
  bad_version[2] = 2;
  std::string bad_flags = datagram(RecordType::Ping, {{"udpAssociationToken", token}});
  bad_flags[4] = 2;
  // Nested one level deeper than any header may be; an object inside, so that a reader without
  // the limit would get as far as the token.
  std::string deep_text =
      std::string(129, '[') + "{\"udpAssociationToken\":\"" + token + "\"}" + std::string(129, ']');
  std::string deep = datagram(RecordType::Ping, {{"udpAssociationToken", token}});
  // Splices in the new header by hand: bytes 5 and 6 hold its length, high byte first, and bytes 7
  // to 10 keep the payload length. The text is 284 characters plus the token, so a 32-character
  // token would give 316, written as 1 and 60.
  deep = deep.substr(0, 5) + static_cast<char>(deep_text.size() >> 8) +
         static_cast<char>(deep_text.size() & 0xFF) + deep.substr(7, 4) + deep_text;
  std::string sealed_flag = datagram(RecordType::Ping, {{"udpAssociationToken", token}});
  sealed_flag[4] = 1;
  sealed_flag += std::string(16, '\0');

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // These run before any UdpBind, which the "Ping before UdpBind" case depends on; a case that
  // bound the association would change its result.
  const Case cases[] = {
      {"one byte", "Z", "invalid UDP magic"},
      {"stream magic",
       datagram(RecordType::Ping, {{"udpAssociationToken", token}}).replace(1, 1, "Q"),
       "invalid UDP magic"},
      {"ten bytes", "ZU" + std::string(8, '\0'), "invalid ZOLT encrypted record"},
      {"unknown token, bad type", bad_type, "unknown UDP association"},
      {"empty token", datagram(RecordType::Ping, {{"udpAssociationToken", ""}}),
       "missing udpAssociationToken"},
      {"no token", datagram(RecordType::Ping, {{"x", 1}}), "missing udpAssociationToken"},
      {"token not a text", datagram(RecordType::Ping, {{"udpAssociationToken", 5}}),
       "missing udpAssociationToken"},
      {"Ping before UdpBind", datagram(RecordType::Ping, {{"udpAssociationToken", token}}),
       "UDP not bound"},
      {"Subscribe",
       datagram(RecordType::Subscribe, {{"udpAssociationToken", token}, {"filter", "#"}}),
       "unexpected UDP record"},
      {"sealed without a cipher", sealed_flag,
       "UDP encryption mode does not match the TCP session"},
      {"Publish without topic", datagram(RecordType::Publish, {{"udpAssociationToken", token}}),
       "missing topic"},
      {"header nested 129 deep", deep, "invalid ZOLT JSON header: JSON nesting exceeds 128 levels"},
  };
  // Paired by index with the array below and used in failure messages, so both must keep the same
  // order.
  const char* no_exact_text[] = {"bad version", "bad flags", "header over the limit", "not JSON",
                                 "length mismatch"};
  const std::string structural[] = {bad_version, bad_flags, big_header, not_json, wrong_length};

  ScopedEventSink sink(events::Level::kDebug);
  auto udp = UdpClient::open("127.0.0.1", broker.udp_port(), token, std::nullopt,
                             std::chrono::milliseconds(2000));
  ASSERT_TRUE(udp.ok());
  std::size_t expected = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE((*udp)->send_raw(c.bytes).ok()) << c.name;
    ++expected;
    // Waiting for the running total after each send ties the newest event to this case; sending
    // them all at once would leave back() ambiguous.
    ASSERT_TRUE(broker.eventually([&] {
      return sink->count("dropped ZOLT UDP datagram") >= expected;
    })) << c.name;
    auto events = sink->find("dropped ZOLT UDP datagram");
    EXPECT_EQ(events.back().field("error"), c.error) << c.name;
  }
  // Codec refusals carry the codec's own texts; what matters here is that each is dropped.
  for (std::size_t i = 0; i < std::size(structural); ++i) {
    ASSERT_TRUE((*udp)->send_raw(structural[i]).ok());
    ++expected;
    ASSERT_TRUE(broker.eventually([&] {
      return sink->count("dropped ZOLT UDP datagram") >= expected;
    })) << no_exact_text[i];
  }
  // Unlike a publish refused by the ACL, these drops send no Error over the TCP session.
  EXPECT_TRUE(quiet(*pub));
  // The socket that sent every bad datagram can still bind with the same token, so the drops did
  // not spoil the association.
  auto bound = (*udp)->bind();
  ASSERT_TRUE(bound.ok()) << bound.error().joined();
  auto pong = (*udp)->ping();
  EXPECT_TRUE(pong.ok()) << pong.error().joined();
}

TEST(BrokerUdp, SealedSessionRefusesPlainDatagrams) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kAesOnly, {kPub});
  auto pub = broker.login(kPub);
  ASSERT_TRUE(pub);
  auto plain = UdpClient::open("127.0.0.1", broker.udp_port(), pub->udp_association_token(),
                               std::nullopt, std::chrono::milliseconds(300));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->ping().ok());
  auto dropped = sink->wait_for("dropped ZOLT UDP datagram");
  ASSERT_TRUE(dropped);
  // This Ping is also unbound, yet the mode mismatch is the reason given, so the mode is checked
  // before the binding.
  EXPECT_EQ(dropped->field("error"), "UDP encryption mode does not match the TCP session");
  auto sealed = open_udp(broker, *pub);
  ASSERT_TRUE(sealed);
  // Binding has to come before the Ping, which would otherwise be dropped as not bound.
  ASSERT_TRUE(sealed->bind().ok());
  auto pong = sealed->ping();
  EXPECT_TRUE(pong.ok()) << pong.error().joined();
}

}  // namespace
}  // namespace zolt::broker::test
