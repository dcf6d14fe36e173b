// Sessions end to end over 127.0.0.1: framing, prefix refusal, idle time-outs, the connection
// limit, the key-exchange gate, Auth, KeyRequest in every mode, clean-up and the communication
// event.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "broker/key_agreement.h"
#include "broker_test_support.h"
#include "protocol/protocol.h"
#include "support/event_sink.h"
#include "support/python.h"

namespace zolt::broker::test {
namespace {

using protocol::RecordType;
using zolt::test::ScopedEventSink;

// Plays clients against a broker on loopback and checks what each mode accepts, what ends a
// session and what the broker logs and cleans up. A refused client often sees nothing but a closed
// connection, so the reason is read from the event sink through ended_with; the sink has to exist
// before the action that ends the session. The order of steps depends on the mode: encrypted
// sessions without TLS exchange keys before Auth, sealed TLS sessions after it. Limits are set
// through the configuration callback so that time-outs and full brokers can be reached quickly.
const Principal kAlice{"c1", "alice", "alice-password", {"a/#"}, {"a/#"}};

// Returns nothing if the event does not come in time, so comparing the result with an error text
// fails instead of crashing. The sink is not cleared here; tests that loop over cases make a new
// one for each.
std::optional<std::string> ended_with(zolt::test::EventSink& sink) {
  auto e = sink.wait_for("ZOLT TCP session ended with error");
  if (!e) return std::nullopt;
  return e->field("error");
}

// Record boundaries must not depend on how the bytes are split across reads.
TEST(BrokerSession, TwoRecordsInOneSegmentAndOneRecordByteByByte) {
  Broker broker(Mode::kPlain);
  auto client = broker.connect();
  ASSERT_TRUE(client);
  // Both records go out in one send, so the broker has to keep what follows the Hello and read it
  // as the next record.
  std::string both = plain_record(RecordType::Hello, {{"requestId", "h"}}) +
                     plain_record(RecordType::Ping, {{"requestId", "p"}});
  ASSERT_TRUE(client->send_raw(both).ok());
  auto ack = client->expect(RecordType::HelloAck);
  ASSERT_TRUE(ack.ok()) << ack.error().joined();
  EXPECT_EQ(ack->header["requestId"], "h");
  EXPECT_EQ(ack->header["version"], 1);
  EXPECT_EQ(ack->header["connectionId"].get<std::string>().size(), 22u);
  EXPECT_EQ(ack->header["limits"]["maxHeaderBytes"], 1024);
  // Key agreement is offered in the encrypted mode only; SealedAuthAndWrongPassword checks that it
  // is there.
  EXPECT_FALSE(ack->header.contains("aesOnlyKeyAgreement"));
  auto pong = client->expect(RecordType::Pong);
  ASSERT_TRUE(pong.ok()) << pong.error().joined();
  EXPECT_EQ(pong->header["requestId"], "p");

  std::string ping = plain_record(RecordType::Ping, {{"requestId", 7}});
  for (char c : ping) {
    ASSERT_TRUE(client->send_raw(std::string_view(&c, 1)).ok());
    // The pause makes it likely that the bytes arrive in separate reads, so the prefix and the
    // header are both seen incomplete.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pong = client->expect(RecordType::Pong);
  ASSERT_TRUE(pong.ok()) << pong.error().joined();
  EXPECT_EQ(pong->header["requestId"], "");  // a number is not echoed
}

TEST(BrokerSession, RefusesABadPrefixAfterElevenBytes) {
  struct Case {
    std::string prefix;
    std::string error;
  };
  // Each announces a body that never comes: the refusal must not wait for it.
  const std::vector<Case> cases = {
      {std::string("ZQ\x02\x08\x00\x00\x02\x00\x00\x00\x00", 11), "unsupported ZOLT version 2"},
      {std::string("ZQ\x01\x08\x02\x00\x02\x00\x00\x00\x00", 11),
       "unknown required ZOLT flags 0x2"},
      {std::string("ZQ\x01\x08\x00\x04\x01\x00\x00\x00\x00", 11), "header exceeds ZOLT limit"},
      {std::string("ZQ\x01\x08\x00\x00\x02\x00\x01\x00\x01", 11), "payload exceeds ZOLT limit"},
  };
  // The two size cases are one over the limit: the header length 0x0401 is 1025 against 1024, and
  // the payload length 0x00010001 is 65537 against 65536.
  for (const auto& c : cases) {
    ScopedEventSink sink(events::Level::kDebug);
    Broker broker(Mode::kPlain);
    auto client = broker.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_raw(c.prefix).ok());
    // Nothing is sent after the prefix, so closing within two seconds shows that the prefix alone
    // was enough to decide.
    EXPECT_TRUE(client->expect_closed(std::chrono::milliseconds(2000)).ok()) << c.error;
    EXPECT_EQ(ended_with(sink.sink()), c.error);
  }
}

// Here the complete record is sent, so the refusal comes whether or not the body is read first.
TEST(BrokerSession, WrongMagicIsAwaitedInFullThenRefused) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain);
  auto client = broker.connect();
  ASSERT_TRUE(client);
  std::string record = plain_record(RecordType::Ping, Json::object());
  // Turns the stream magic "ZQ" into "ZU", the one datagrams use; the rest of the record stays
  // valid.
  record[1] = 'U';
  ASSERT_TRUE(client->send_raw(record).ok());
  EXPECT_TRUE(client->expect_closed().ok());
  EXPECT_EQ(ended_with(sink.sink()), "invalid ZOLT magic");
}

// A session that says Hello and then falls silent is closed, with the same error on both
// transports.
TEST(BrokerSession, IdleTimeoutOnTcpAndTls) {
  for (Mode mode : {Mode::kPlain, Mode::kTls}) {
    ScopedEventSink sink(events::Level::kDebug);
    Broker broker(mode, {}, [](config::BrokerConfig& c) { c.limits.idle_timeout_seconds = 1; });
    auto client = broker.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->hello().ok());
    // Four seconds leave room above the one-second limit for a slow machine.
    EXPECT_TRUE(client->expect_closed(std::chrono::milliseconds(4000)).ok());
    EXPECT_EQ(ended_with(sink.sink()), "ZOLT idle timeout");
    EXPECT_TRUE(broker.eventually([&] { return broker.session_count() == 0; }));
  }
}

// A client that keeps sending must outlive the idle limit by any factor, and lose that protection
// as soon as it stops.
TEST(BrokerSession, IdleTimeoutCountsFromEachReadNotFromTheFirst) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {kAlice},
                [](config::BrokerConfig& c) { c.limits.idle_timeout_seconds = 1; });
  auto client = broker.login(kAlice);
  ASSERT_TRUE(client);
  // Active for well past one idle interval: the deadline moves with every record.
  for (int i = 0; i < 8; ++i) {
    // Eight rounds of 300 ms add up to 2.4 s, more than twice the limit, while each single pause
    // stays well below it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(client->ping().ok()) << "ping " << i;
  }
  // Then silent: closed one interval after the last read.
  EXPECT_TRUE(client->expect_closed(std::chrono::milliseconds(4000)).ok());
  EXPECT_EQ(ended_with(sink.sink()), "ZOLT idle timeout");
}

// Neither a record that trickles in a byte at a time nor a client that never authenticates may
// hold a place under the connection limit; an authenticated client that pings keeps its place.
TEST(BrokerSession, TrickleAndNeverAuthenticatingClientsAreCut) {
  // The limit of three is used up exactly by the pinger, the trickler and the stranger.
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {kAlice}, [](config::BrokerConfig& c) {
    c.limits.idle_timeout_seconds = 1;
    c.limits.max_connections = 3;
  });
  auto pinger = broker.login(kAlice);
  auto trickler = broker.login(kAlice);
  auto stranger = broker.connect();
  ASSERT_TRUE(pinger && trickler && stranger);
  ASSERT_TRUE(stranger->hello().ok());
  // The limit is reached: a fourth client is turned away.
  auto refused = broker.connect();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->expect_closed().ok());

  // A Ping announcing a 1000-byte header, then one byte every 300 ms: each read is well within
  // the idle time-out, the record never completes.
  const std::string ping =
      plain_record(RecordType::Ping, {{"requestId", "r"}, {"pad", std::string(980, 'p')}});
  // The 11-byte prefix goes first, so the broker knows how long a header to wait for.
  ASSERT_TRUE(trickler->send_raw(ping.substr(0, protocol::kPrefixSize)).ok());
  // A cut client is no longer used, which lets the loop run to its end for the pinger.
  bool trickler_open = true, stranger_open = true;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pinger->ping().ok()) << "ping " << i;
    // Takes the next header byte, at offsets 11 to 20. Ten bytes out of about a thousand leave the
    // record incomplete for the whole three seconds.
    if (trickler_open) trickler_open = trickler->send_raw(ping.substr(11 + i, 1)).ok();
    // These pings are complete records and are answered, yet they do not extend the time a client
    // has to authenticate.
    if (stranger_open) stranger_open = stranger->ping().ok();
  }
  EXPECT_TRUE(trickler->expect_closed(std::chrono::milliseconds(2000)).ok());
  EXPECT_TRUE(stranger->expect_closed(std::chrono::milliseconds(2000)).ok());
  std::vector<std::string> errors;
  for (const auto& e : sink->find("ZOLT TCP session ended with error"))
    errors.push_back(*e.field("error"));
  // The two cut sessions may end in either order. Sorting fixes the comparison, and capital
  // letters sort before small ones, so "ZOLT" comes before "connection".
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"ZOLT idle timeout", "ZOLT idle timeout",
                                              "connection limit reached"}));

  // Their places are free again, and the pinger never noticed.
  ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  // Only the pinger holds a place now; if the cut sessions still counted, this login would be
  // turned away.
  auto next = broker.login(kAlice);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ping().ok());
  EXPECT_TRUE(pinger->ping().ok());
}

// The idle limit also covers the time before a TLS session exists, so a silent peer cannot hold
// the accept open.
TEST(BrokerSession, TlsHandshakeThatNeverFinishesIsBoundedByTheIdleTimeout) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kTls, {}, [](config::BrokerConfig& c) { c.limits.idle_timeout_seconds = 1; });
  auto options = broker.options();
  options.tls = false;  // a plain TCP peer that never starts the handshake
  auto client = zolt::test::ZoltClient::connect(options);
  ASSERT_TRUE(client.ok());
  // The client object stays alive and connected here, so it is the broker that gives up.
  auto error = ended_with(sink.sink());
  ASSERT_TRUE(error);
  // The error names the step that was cut off, not the idle time-out that ended it.
  EXPECT_EQ(*error, "TLS accept");
  // The disconnect is logged even for a connection that never got past the handshake.
  EXPECT_TRUE(sink->first("ZOLT client disconnected"));
  EXPECT_EQ(broker.session_count(), 0u);
}

// A TLS peer that ends with close_notify ends its session cleanly; one that just drops the
// connection truncates the stream, a read failure like any other. Python's ssl is the client.
TEST(BrokerSession, TlsCloseWithoutCloseNotifyIsAReadFailure) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kTls);
  // The port is passed on standard input. The first connection unwraps, which sends close_notify,
  // and the second just closes its socket.
  zolt::test::run_python(R"PY(
import socket, ssl, sys, time
port = int(sys.stdin.read())
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def take_tickets(s):
    # Unread bytes at close would reset the connection instead. The tickets follow the
    # handshake in one flight, and a loaded machine may take a while to send it.
    s.settimeout(0.05)
    deadline = time.monotonic() + 20
    while not (s.session and s.session.has_ticket) and time.monotonic() < deadline:
        try:
            s.recv(1)
        except (socket.timeout, ssl.SSLWantReadError):
            pass
    try:
        s.recv(1)  # the flight's second ticket, if it came in a later segment
    except (socket.timeout, ssl.SSLWantReadError):
        pass

for clean in (True, False):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    take_tickets(s)
    if clean:
        try:
            s.unwrap()
        except (OSError, ssl.SSLError):
            pass
    s.close()
)PY",
                         std::to_string(broker.tcp_port()));
  // Both sessions must be over before errors are counted; otherwise a late error from the clean
  // one could be missed.
  ASSERT_TRUE(broker.eventually([&] { return sink->count("ZOLT client disconnected") == 2; }));
  const auto warned = sink->find("ZOLT TCP session ended with error");
  // One error for two connections means that the clean end was not reported as a failure.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error")->find("stream truncated"), std::string::npos)
      << *warned[0].field("error");
}

// The broker's TLS does not go below version 1.3.
TEST(BrokerSession, TlsOneTwoOnlyClientFailsTheHandshake) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kTls);
  int status = 0;
  zolt::test::run_command("openssl s_client -tls1_2 -connect 127.0.0.1:" +
                              std::to_string(broker.tcp_port()) + " </dev/null >/dev/null 2>&1",
                          "", status);
  // The status would also be non-zero if the command could not run, so the broker's own error is
  // checked as well.
  EXPECT_NE(status, 0);
  EXPECT_EQ(ended_with(sink.sink()), "TLS accept");
}

// A client over the limit is turned away, and a place that becomes free can be used again.
TEST(BrokerSession, ConnectionLimit) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {kAlice},
                [](config::BrokerConfig& c) { c.limits.max_connections = 2; });
  auto a = broker.login(kAlice);
  auto b = broker.login(kAlice);
  ASSERT_TRUE(a && b);
  // The connection itself succeeds even when the broker is full; the refusal is that it gets
  // closed.
  auto c = broker.connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->expect_closed().ok());
  EXPECT_EQ(ended_with(sink.sink()), "connection limit reached");
  a->disconnect();
  // The place is freed by the broker's clean-up, which runs some time after the client
  // disconnects, so the count is awaited before the next login.
  ASSERT_TRUE(broker.eventually([&] { return broker.session_count() == 1; }));
  auto d = broker.login(kAlice);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ping().ok());
}

// Connections that arrive close together must not slip past the limit between the check and the
// count.
TEST(BrokerSession, ConnectionLimitHoldsUnderABurst) {
  Broker broker(Mode::kPlain, {}, [](config::BrokerConfig& c) { c.limits.max_connections = 3; });
  std::vector<std::unique_ptr<zolt::test::ZoltClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(broker.connect());
  // Gives the broker time to accept the burst and turn the surplus away before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(broker.session_count(), 3u);
  // Hello works only on a connection that was kept. Asking for exactly three also catches a broker
  // that turns away too many.
  int served = 0;
  for (auto& c : clients)
    if (c && c->hello().ok()) ++served;
  EXPECT_EQ(served, 3);
}

// The gate: what each mode does with each record before and after the key exchange.
TEST(BrokerSession, KeyExchangeGate) {
  // A case runs on a new session after Hello, and after the key exchange too if after_keys is set.
  // The sealed flag chooses whether the client encrypts the record or sends it in the clear.
  struct Case {
    Mode mode;
    RecordType type;
    Json header;
    bool after_keys;
    bool sealed;
    std::string error;  // empty: answered and the session goes on
  };
  const Json sub = {{"filter", "a/#"}, {"subscriptionId", "s"}};
  const Json auth = {{"clientId", "c1"}, {"username", "alice"}, {"password", "alice-password"}};
  // With encryption and no TLS, Auth and the data records are refused until keys exist, while
  // Hello and Ping are answered. Once keys exist, the same Ping is refused unless it is sealed.
  // Sealed TLS lets Auth pass before the keys but not Subscribe. In plain mode, removing an
  // unknown subscription is answered rather than refused, and a topicSequence sent as text is
  // invalid.
  const std::vector<Case> cases = {
      {Mode::kAesOnly, RecordType::Auth, auth, false, false,
       "TLS-off ZOLT AES requires key agreement before AUTH"},
      {Mode::kAesOnly, RecordType::Subscribe, sub, false, false,
       "ZOLT key exchange is required before data operations"},
      {Mode::kAesOnly,
       RecordType::Unsubscribe,
       {{"subscriptionId", "s"}},
       false,
       false,
       "ZOLT key exchange is required before data operations"},
      {Mode::kAesOnly,
       RecordType::Publish,
       {{"topic", "a/b"}},
       false,
       false,
       "ZOLT key exchange is required before data operations"},
      {Mode::kAesOnly,
       RecordType::MsgAck,
       {{"subscriptionId", "s"}},
       false,
       false,
       "ZOLT key exchange is required before data operations"},
      {Mode::kAesOnly, RecordType::Ping, Json::object(), false, false, ""},
      {Mode::kAesOnly, RecordType::Hello, Json::object(), false, false, ""},
      {Mode::kAesOnly, RecordType::Ping, Json::object(), true, false,
       "unencrypted ZOLT record after key exchange"},
      {Mode::kAesOnly, RecordType::Hello, Json::object(), true, false,
       "unencrypted ZOLT record after key exchange"},
      {Mode::kAesOnly, RecordType::Hello, Json::object(), true, true, ""},
      {Mode::kAesOnly, RecordType::Ping, Json::object(), true, true, ""},
      {Mode::kTlsSealed, RecordType::Auth, auth, false, false, ""},
      {Mode::kTlsSealed, RecordType::Subscribe, sub, false, false,
       "ZOLT key exchange is required before data operations"},
      {Mode::kPlain, RecordType::Unsubscribe, {{"subscriptionId", "s"}}, false, false, ""},
      {Mode::kPlain, RecordType::PubAck, Json::object(), false, false,
       "unexpected ZOLT record PubAck"},
      {Mode::kPlain, RecordType::UdpBind, Json::object(), false, false,
       "unexpected ZOLT record UdpBind"},
      {Mode::kPlain,
       RecordType::MsgAck,
       {{"subscriptionId", "s"}, {"topic", "a"}, {"topicSequence", "1"}},
       false,
       false,
       "invalid topicSequence"},
      {Mode::kPlain,
       RecordType::Unsubscribe,
       {{"subscriptionId", ""}},
       false,
       false,
       "missing subscriptionId"},
  };
  // Most cases end their session, so each gets its own broker and sink and cannot pick up an
  // earlier error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocol::record_type_name(c.type)) + " mode " +
                 std::to_string(static_cast<int>(c.mode)) + (c.after_keys ? " after keys" : ""));
    ScopedEventSink sink(events::Level::kDebug);
    Broker broker(c.mode, {kAlice});
    auto client = broker.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->hello().ok());
    if (c.after_keys) {
      ASSERT_TRUE(client->key_exchange().ok());
    }
    Json header = c.header;
    // The broker echoes this id, which ties the answer below to the record under test.
    header["requestId"] = "r1";
    // send_plain skips encryption even when the client holds a key; that is how the unencrypted
    // records after the key exchange are made.
    Status sent = c.sealed ? client->send(c.type, header) : client->send_plain(c.type, header);
    ASSERT_TRUE(sent.ok());
    if (c.error.empty()) {
      if (c.type != RecordType::Auth) {
        auto answer = client->receive();
        ASSERT_TRUE(answer.ok()) << answer.error().joined();
        EXPECT_EQ(answer->header["requestId"], "r1");
      }
      // A refused record would have closed the connection, so a Pong shows that the session goes
      // on.
      EXPECT_TRUE(client->ping().ok());
    } else {
      EXPECT_TRUE(client->expect_closed().ok());
      EXPECT_EQ(ended_with(sink.sink()), c.error);
    }
  }
}

// Auth travels sealed in the encrypted mode, and so does the answer to a wrong password.
TEST(BrokerSession, SealedAuthAndWrongPassword) {
  Broker broker(Mode::kAesOnly, {kAlice});
  auto client = broker.connect();
  ASSERT_TRUE(client);
  auto hello = client->hello();
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello.value()["aesOnlyKeyAgreement"]["mode"], "x25519-hkdf-sha256");
  auto key = client->key_exchange();
  ASSERT_TRUE(key.ok()) << key.error().joined();
  EXPECT_EQ(key.value()["mode"], "x25519-hkdf-sha256");
  // The broker's public key must be the same in both replies, so a client can hold the key
  // exchange to what HelloAck announced.
  EXPECT_EQ(key.value()["brokerStaticPublicKey"],
            hello.value()["aesOnlyKeyAgreement"]["brokerStaticPublicKey"]);
  // Both ends derive the key from the agreement, so the reply must not carry it.
  EXPECT_FALSE(key.value().contains("key"));
  EXPECT_EQ(key.value()["keyId"].get<std::string>().size(), 11u);
  EXPECT_EQ(key.value()["udpAssociationToken"].get<std::string>().size(), 22u);
  auto ok = client->auth("c1", "alice", "alice-password");
  ASSERT_TRUE(ok.ok()) << ok.error().joined();
  EXPECT_EQ(ok.value()["principal"]["clientId"], "c1");
  EXPECT_EQ(ok.value()["keyRequired"], true);
  // The association token already came with the key reply, and Auth does not hand out a second
  // one.
  EXPECT_TRUE(ok.value()["udpAssociationToken"].is_null());

  // Created after the first client is done, so it holds only what happens from the second
  // connection on.
  ScopedEventSink sink(events::Level::kDebug);
  auto other = broker.connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->hello().ok());
  ASSERT_TRUE(other->key_exchange().ok());
  ASSERT_TRUE(other
                  ->send(RecordType::Auth, {{"requestId", "a"},
                                            {"clientId", "c1"},
                                            {"username", "alice"},
                                            {"password", "wrong"}})
                  .ok());
  // Unlike most refusals here, a failed Auth is answered before the connection closes, and the
  // client gets a code.
  auto error = other->expect(RecordType::AuthError);
  ASSERT_TRUE(error.ok()) << error.error().joined();
  EXPECT_EQ(error->header["code"], "authentication_failed");
  EXPECT_EQ(error->header["requestId"], "a");
  EXPECT_TRUE(error->encrypted);
  EXPECT_TRUE(other->expect_closed().ok());
  // The log has its own wording, with a space, where the code sent to the client has an
  // underscore.
  EXPECT_EQ(ended_with(sink.sink()), "authentication failed");
}

// A KeyRequest is harmless in plain mode, needs Auth first under sealed TLS, and is allowed once
// with encryption alone.
TEST(BrokerSession, KeyRequestInEachMode) {
  {
    Broker broker(Mode::kPlain);
    auto client = broker.connect();
    ASSERT_TRUE(client);
    // Asked twice because nothing is issued in this mode, so a second request is answered like the
    // first.
    for (int i = 0; i < 2; ++i) {
      auto key = client->key_exchange();
      ASSERT_TRUE(key.ok()) << key.error().joined();
      EXPECT_EQ(key.value()["disabled"], true);
      // Counting the fields catches any key material that finds its way into the reply.
      EXPECT_EQ(key.value().size(), 2u);
    }
  }
  {
    ScopedEventSink sink(events::Level::kDebug);
    Broker broker(Mode::kTlsSealed, {kAlice});
    auto early = broker.connect();
    ASSERT_TRUE(early);
    ASSERT_TRUE(early->hello().ok());
    // The order is the reverse of the encrypted mode without TLS, where the key comes before Auth.
    ASSERT_TRUE(early->send_plain(RecordType::KeyRequest, {{"requestId", "k"}}).ok());
    EXPECT_TRUE(early->expect_closed().ok());
    EXPECT_EQ(ended_with(sink.sink()), "not authenticated");

    auto client = broker.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->hello().ok());
    ASSERT_TRUE(client->auth("c1", "alice", "alice-password").ok());
    auto key = client->key_exchange();
    ASSERT_TRUE(key.ok()) << key.error().joined();
    // Under TLS the key itself is sent: 32 bytes are 256 bits, which at 6 bits per character take
    // 43 characters of unpadded base64url.
    EXPECT_EQ(key.value()["key"].get<std::string>().size(), 43u);
    EXPECT_FALSE(key.value().contains("mode"));
    auto pong = client->ping();  // sealed both ways from here
    EXPECT_TRUE(pong.ok()) << pong.error().joined();
  }
  {
    ScopedEventSink sink(events::Level::kDebug);
    Broker broker(Mode::kAesOnly);
    auto client = broker.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->hello().ok());
    ASSERT_TRUE(client->key_exchange().ok());
    // A session's key cannot be replaced: a second request ends the session, where plain mode
    // would answer it again.
    ASSERT_TRUE(client->send(RecordType::KeyRequest, {{"requestId", "again"}}).ok());
    EXPECT_TRUE(client->expect_closed().ok());
    EXPECT_EQ(ended_with(sink.sink()), "key already issued");
  }
}

// Key material of the wrong size or form ends the session with one shared error; a missing public
// key has its own.
TEST(BrokerSession, MalformedKeyAgreementMaterialIsRefused) {
  // 43 characters is the length that unpadded base64url gives to 32 bytes.
  const std::string good(43, 'A');
  struct Case {
    std::string public_key, salt, error;
  };
  const std::string invalid = "invalid ZOLT AES-only key agreement material";
  // 9 base64url characters of "AAAA" repeat: 31 bytes is 42 chars, 33 bytes is 44.
  const std::vector<Case> cases = {
      {good, std::string(42, 'A'), invalid},
      {good, std::string(44, 'A'), invalid},
      {good, std::string(42, 'A') + "=", invalid},
      // A low-order point (here the all-zero u-coordinate) gives an all-zero shared secret.
      {good, good, invalid},
      {"", good, "missing clientKeyAgreementPublicKey"},
  };
  for (const auto& c : cases) {
    ScopedEventSink sink(events::Level::kDebug);
    Broker broker(Mode::kAesOnly);
    auto client = broker.connect();
    ASSERT_TRUE(client);
    // Sent by hand because the client's own key exchange would produce valid material. No Hello
    // comes first, and the broker still judges the KeyRequest on its content.
    ASSERT_TRUE(
        client
            ->send_plain(RecordType::KeyRequest, {{"clientKeyAgreementPublicKey", c.public_key},
                                                  {"clientKeyAgreementSalt", c.salt}})
            .ok());
    EXPECT_TRUE(client->expect_closed().ok());
    EXPECT_EQ(ended_with(sink.sink()), c.error);
  }
}

// Compares the broker's shared state before and after a disconnect: everything tied to the session
// goes, and the worker's resume position stays.
TEST(BrokerSession, CleanUpAtDisconnect) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kPlain, {kAlice});
  auto client = broker.login(kAlice);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->subscribe({.filter = "a/#", .subscription_id = "s1"}).ok());
  EXPECT_EQ(broker.session_count(), 1u);
  {
    // The lock lasts only for this block, so it is released before the disconnect, whose clean-up
    // has to empty the same map.
    std::shared_lock lock(broker.state().udp_mutex);
    // A login in plain mode creates a UDP association too.
    EXPECT_EQ(broker.state().udp_associations.size(), 1u);
  }
  EXPECT_EQ(broker.state().index.size(), 1u);
  client->disconnect();
  // The checks that follow do not poll, so they rely on the clean-up being finished by the time
  // this event is logged.
  ASSERT_TRUE(sink->wait_for("ZOLT client disconnected"));
  EXPECT_EQ(broker.session_count(), 0u);
  std::shared_lock lock(broker.state().udp_mutex);
  EXPECT_TRUE(broker.state().udp_associations.empty());
  EXPECT_EQ(broker.state().index.size(), 0u);
  std::lock_guard resume(broker.state().resume_mutex);
  // This entry outlives the session; a later subscribe with "resume" starts from it.
  EXPECT_EQ(broker.state().worker_resume.size(), 1u);
  EXPECT_FALSE(sink->first("ZOLT TCP session ended with error"));  // an end of stream is success
}

// Every record in either direction is logged with a fixed set of leading fields and without the
// password or the key.
TEST(BrokerSession, CommunicationEventFields) {
  ScopedEventSink sink(events::Level::kInfo);
  Broker broker(Mode::kAesOnly, {kAlice});
  auto client = broker.connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->hello().ok());
  ASSERT_TRUE(client->key_exchange().ok());
  ASSERT_TRUE(client->auth("c1", "alice", "alice-password").ok());
  ASSERT_TRUE(client->ping().ok());
  ASSERT_TRUE(sink->wait_for("ZOLT communication"));
  // Hello, key exchange, Auth and Ping are four requests with one answer each, which makes eight
  // events.
  ASSERT_TRUE(broker.eventually([&] { return sink->count("ZOLT communication") >= 8; }));
  auto all = sink->find("ZOLT communication");
  const std::vector<std::string> names = {
      "direction",   "protocol",     "connection_id", "remote",         "remote_ip",
      "remote_port", "client_id",    "username",      "principal_kind", "record",
      "encrypted",   "header_bytes", "payload_bytes", "wire_bytes"};
  bool saw_auth = false, saw_auth_ok = false, saw_hello = false;
  for (const auto& e : all) {
    EXPECT_EQ(e.target, "zolt_broker::broker");
    // Compared by position, so a new field may only be added after these fourteen. Optional ones
    // such as topic and request_id come later in the list.
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(e.fields[i].first, names[i]);
    }
    EXPECT_EQ(e.field("protocol"), "tcp");
    EXPECT_EQ(e.field("remote_ip"), "127.0.0.1");
    EXPECT_EQ(e.field("remote"), "127.0.0.1:" + *e.field("remote_port"));
    // The password is searched for in every value, so it is also found inside a longer text or
    // under another field name.
    for (const auto& [name, value] : e.fields) {
      EXPECT_EQ(value.find("alice-password"), std::string::npos) << name;
      EXPECT_NE(name, "password");
      EXPECT_NE(name, "key");
    }
    // Before Auth there is no identity, and a placeholder is logged instead of leaving the fields
    // out.
    if (e.field("record") == "Hello") {
      saw_hello = true;
      EXPECT_EQ(e.field("client_id"), "<unauthenticated>");
      EXPECT_EQ(e.field("principal_kind"), "<unauthenticated>");
      EXPECT_FALSE(e.has_field("topic"));
    }
    if (e.field("record") == "Auth") {
      saw_auth = true;
      EXPECT_EQ(e.field("direction"), "received");
      EXPECT_EQ(e.field("client_id"), "c1");
      EXPECT_EQ(e.field("username"), "alice");
      // The client id and username come from the Auth record itself. The kind is known only once
      // the login is accepted, so it still shows the placeholder here and "client" on AuthOk.
      EXPECT_EQ(e.field("principal_kind"), "<unauthenticated>");
      EXPECT_EQ(e.field("encrypted"), "true");
      EXPECT_TRUE(e.has_field("request_id"));
    }
    if (e.field("record") == "AuthOk") {
      saw_auth_ok = true;
      EXPECT_EQ(e.field("direction"), "sent");
      EXPECT_EQ(e.field("principal_kind"), "client");
      // AuthOk has no payload, so its size is the 11-byte prefix, the header and the 16-byte tag.
      const auto wire = std::stoul(*e.field("wire_bytes"));
      EXPECT_EQ(wire, 11 + std::stoul(*e.field("header_bytes")) + 16);
    }
  }
  // Without this, a log that lacked one of the three records would pass, since its checks would
  // never run.
  EXPECT_TRUE(saw_hello && saw_auth && saw_auth_ok);
}

// The records of every message (a Publish in, its PubAck and a Message out, a MsgAck in) are read
// and written without a JSON object; their events still name the topic, the request and the
// sizes.
TEST(BrokerSession, CommunicationEventsOfTheMessagePathNameTheirTopic) {
  ScopedEventSink sink(events::Level::kInfo);
  Broker broker(Mode::kAesOnly, {kAlice});
  auto pub = broker.login(kAlice);
  auto sub = broker.login(kAlice);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe({.filter = "a/#", .subscription_id = "s"}).ok());
  // Sent by hand so that the request id is a known value that can be looked up in the events.
  ASSERT_TRUE(
      pub->send(RecordType::Publish, {{"requestId", "r9"}, {"topic", "a/x"}}, "hello").ok());
  ASSERT_TRUE(pub->expect(RecordType::PubAck).ok());
  auto message = sub->expect(RecordType::Message);
  ASSERT_TRUE(message.ok()) << message.error().joined();
  ASSERT_TRUE(sub->ack("s", "a/x", 1).ok());
  ASSERT_TRUE(sub->ping().ok());  // answered after the MsgAck was read

  // Keeps the last match, so if several events fit, the newest one is returned.
  const auto event_of = [&](std::string_view direction, std::string_view record) {
    std::optional<zolt::test::RecordedEvent> found;
    for (const auto& e : sink->find("ZOLT communication"))
      if (e.field("direction") == direction && e.field("record") == record) found = e;
    return found;
  };
  // An empty request_id means that the event must not have the field at all.
  struct Expected {
    std::string_view direction, record, connection_id;
    std::optional<std::string> request_id;
    std::string payload_bytes;
  };
  // Follows one message through the broker: in from the publisher, acknowledged, out to the
  // subscriber, acknowledged in turn. The payload "hello" counts 5 bytes on the two records that
  // carry it and 0 on the acknowledgements.
  const Expected expected[] = {
      {"received", "Publish", pub->connection_id(), "r9", "5"},
      {"sent", "PubAck", pub->connection_id(), "r9", "0"},
      {"sent", "Message", sub->connection_id(), std::nullopt, "5"},
      {"received", "MsgAck", sub->connection_id(), std::nullopt, "0"},
  };
  for (const auto& x : expected) {
    std::optional<zolt::test::RecordedEvent> e;
    // A client can have its answer before the broker's event is recorded, so the lookup is
    // repeated. The condition also stores the event it finds, for the checks below.
    ASSERT_TRUE(broker.eventually([&] {
      return (e = event_of(x.direction, x.record)).has_value();
    })) << x.record;
    EXPECT_EQ(e->field("topic"), "a/x") << x.record;
    EXPECT_EQ(e->field("request_id"), x.request_id) << x.record;
    // The connection id tells the two sessions apart; both are logged in as the same principal, so
    // client_id would not.
    EXPECT_EQ(e->field("connection_id"), std::string(x.connection_id)) << x.record;
    EXPECT_EQ(e->field("client_id"), "c1") << x.record;
    EXPECT_EQ(e->field("principal_kind"), "client") << x.record;
    EXPECT_EQ(e->field("encrypted"), "true") << x.record;
    EXPECT_EQ(e->field("payload_bytes"), x.payload_bytes) << x.record;
    // Prefix, header, payload and the tag of the sealed record.
    EXPECT_EQ(std::stoul(*e->field("wire_bytes")),
              11 + std::stoul(*e->field("header_bytes")) + std::stoul(x.payload_bytes) + 16)
        << x.record;
  }
}

// A Close record does not end the session by itself; the client still has to drop the connection.
TEST(BrokerSession, CloseIsNotAnsweredAndTheSessionGoesOn) {
  Broker broker(Mode::kPlain);
  auto client = broker.connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->close_record().ok());
  auto pong = client->ping();
  ASSERT_TRUE(pong.ok());  // the first record to come back is the Pong, not an answer to Close
}

}  // namespace
}  // namespace zolt::broker::test
