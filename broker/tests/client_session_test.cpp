// The test client against a scripted peer on 127.0.0.1 that plays the broker's side of AES-only
// mode with the real codec and cipher: prefix directions, sealing after Key, answer matching by
// requestId, records kept while a request waits, pinning, and the end of a connection.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstring>
#include <mutex>
#include <thread>

#include "common/base64url.h"
#include "common/x25519.h"
#include "support/zolt_client.h"
#include "support/zolt_key_agreement.h"

namespace zolt::test {
namespace {

using protocol::Record;
using protocol::RecordCipher;
using protocol::RecordType;

// One connection, answered in order; sealed answers once the key is agreed.
class ScriptedBroker {
 public:
  // Port 0 lets the system pick a free port, and the acceptor is already listening once it is
  // built, so a client may connect before serve() reaches accept. The thread starts last because
  // serve() reads the private key and its public text without a lock.
  ScriptedBroker() : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto key = random_array<32>();
    static_private_ = *key;
    public_text_ = base64url_encode(x25519_public_key(static_private_));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    // A blocking accept is not woken by closing the acceptor; a connection that says nothing and
    // closes ends serve() instead, should no client have connected.
    asio::error_code ignored;
    asio::ip::tcp::socket wake(ctx_);
    // Once a client has connected, serve() accepts no more and this connection merely waits in the
    // backlog. join() then returns when that client closes or sends Close; in the tests the client
    // is declared after the broker and so destroyed first.
    wake.connect(acceptor_.local_endpoint(), ignored);
    wake.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& public_key() const { return public_text_; }
  // Returns a copy taken under the lock, since the serving thread may still be appending.
  std::vector<std::pair<RecordType, bool>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Sealing needs both the flag and an agreed key: while cipher_ is empty the record goes out
  // plain, whatever seal says.
  void write(asio::ip::tcp::socket& s, RecordType type, Json header, std::string_view payload,
             bool seal) {
    auto bytes = protocol::encode_record(protocol::kStreamMagic, type, std::move(header), payload,
                                         seal && cipher_ ? &*cipher_ : nullptr, 1024, 65536);
    asio::write(s, asio::buffer(bytes.value()));
  }

  // Runs on thread_ and serves a single connection. cipher_ needs no lock because it is used just
  // here and in write(), which is called from here; seen_ is shared with the test and is locked.
  void serve() {
    asio::error_code ec;
    asio::ip::tcp::socket s(ctx_);
    acceptor_.accept(s, ec);
    if (ec) return;
    std::string buffer;
    for (;;) {
      // The size test stands first so that the prefix is parsed only after enough bytes have
      // arrived. The length it yields counts from the start of the record, so the loop reads until
      // one whole record is buffered.
      while (buffer.size() < protocol::kPrefixSize ||
             buffer.size() < protocol::check_stream_prefix(buffer.substr(0, 11), 1024, 65536).value()) {
        char chunk[4096];
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buffer.append(chunk, n);
      }
      const std::size_t length = protocol::check_stream_prefix(buffer.substr(0, 11), 1024, 65536).value();
      auto decoded = protocol::decode_record(protocol::kStreamMagic, buffer.substr(0, length),
                                             cipher_ ? &*cipher_ : nullptr, 1024, 65536);
      // One read can bring several records, so only the decoded one is removed. With records of 40
      // and 30 bytes in one 70-byte read, the second is then handled without touching the socket.
      buffer.erase(0, length);
      if (!decoded.ok()) return;
      Record r = std::move(decoded).value();
      {
        std::lock_guard lock(mu_);
        // Noted before the answer is sent, so once a client holds the answer to a request, its
        // entry is in the list.
        seen_.emplace_back(r.record_type, r.encrypted);
      }
      const std::string id = protocol::header_request_id(r.header);
      switch (r.record_type) {
        case RecordType::Hello:
          write(s, RecordType::HelloAck,
                {{"requestId", id}, {"connectionId", "conn-1"}, {"encryptionRequired", true},
                 {"tlsRequired", false},
                 {"aesOnlyKeyAgreement",
                  {{"mode", kAesOnlyMode}, {"brokerStaticPublicKey", public_text_}}}},
                {}, false);
          break;
        case RecordType::KeyRequest: {
          auto client_public = base64url_decode(r.header["clientKeyAgreementPublicKey"].get<std::string>());
          auto salt = base64url_decode(r.header["clientKeyAgreementSalt"].get<std::string>());
          // Mirrors the client's computation: the broker's private key with the client's public
          // key, under the client's salt, gives the same key on both ends.
          auto key = derive_aes_only_key(static_private_, *client_public, *salt);
          const RecordCipher::Prefix client{1, 2, 3, 4}, server{5, 6, 7, 8}, udp_client{9, 9, 9, 9},
              udp_server{7, 7, 7, 7};
          // The Key record has to go plain, as the client needs its prefixes before it can open
          // anything sealed. The four prefixes differ, so a mixed-up direction is not hidden by
          // equal values.
          write(s, RecordType::Key,
                {{"requestId", id}, {"keyId", "k"}, {"mode", kAesOnlyMode},
                 {"brokerStaticPublicKey", public_text_},
                 {"clientPrefix", base64url_encode(client)}, {"serverPrefix", base64url_encode(server)},
                 {"udpClientPrefix", base64url_encode(udp_client)},
                 {"udpServerPrefix", base64url_encode(udp_server)}, {"udpAssociationToken", "tok"}},
                {}, false);
          // The sender's own prefix comes first, so the broker passes server, then client. The
          // cipher must be in place before the next read, since the client's next record is
          // already sealed.
          cipher_.emplace(key->span(), server, client, false);
          break;
        }
        case RecordType::Auth:
          // The token is null here, yet the test expects "tok" after the handshake, so the client
          // must keep the one that came with the Key.
          write(s, RecordType::AuthOk,
                {{"requestId", id}, {"connectionId", "conn-1"}, {"keyRequired", true},
                 {"udpAssociationToken", nullptr},
                 {"principal", {{"clientId", r.header["clientId"]}, {"username", "u"}}}},
                {}, true);
          break;
        case RecordType::Subscribe:
          // A live message overtakes the SubAck, as fan-out may do; the client must keep it.
          write(s, RecordType::Message,
                {{"subscriptionId", "s"}, {"topic", "t"}, {"topicSequence", 7}, {"replay", false}},
                "early", true);
          write(s, RecordType::SubAck, {{"requestId", id}, {"subscriptionId", "s"}}, {}, true);
          break;
        case RecordType::Publish:
          if (r.header["topic"] == "forbidden") {
            write(s, RecordType::Error, {{"requestId", id}, {"code", "publish_not_authorized"}}, {}, true);
          } else {
            write(s, RecordType::PubAck, {{"requestId", id}, {"topicSequence", 1}}, {}, true);
            write(s, RecordType::Message, {{"subscriptionId", "s"}, {"topic", "t"}, {"topicSequence", 8}},
                  r.payload, true);
          }
          break;
        case RecordType::Ping:
          write(s, RecordType::Pong, {{"requestId", id}, {"timestamp", 1}}, {}, true);
          break;
        case RecordType::Close:
          return;  // ends the connection
        // Records such as the client's ack are noted in seen_ but get no answer.
        default:
          break;
      }
    }
  }

  // The order matters: acceptor_ is built on ctx_, and destruction in reverse closes it before
  // ctx_ goes.
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::array<std::uint8_t, 32> static_private_{};
  std::string public_text_;
  // Empty until a KeyRequest is answered; its presence switches both decoding and sealing over to
  // the agreed key.
  std::optional<RecordCipher> cipher_;
  std::mutex mu_;
  std::vector<std::pair<RecordType, bool>> seen_;
  std::thread thread_;
};

ClientOptions options_for(const ScriptedBroker& broker, std::string pin) {
  ClientOptions o;
  o.port = broker.port();
  o.broker_public_key = std::move(pin);
  o.timeout = Millis(3000);
  return o;
}

TEST(ClientSession, AesOnlyConversationIsSealedAndMatchedByRequestId) {
  ScriptedBroker broker;
  auto client = ZoltClient::connect(options_for(broker, broker.public_key()));
  ASSERT_TRUE(client.ok()) << client.error().joined();
  ZoltClient& c = **client;

  auto ok = c.handshake("cid", "user", "pw");
  ASSERT_TRUE(ok.ok()) << ok.error().joined();
  EXPECT_TRUE(c.keys_installed());
  EXPECT_EQ(c.udp_association_token(), "tok");
  EXPECT_EQ(c.connection_id(), "conn-1");

  auto sub = c.subscribe({.filter = "t", .subscription_id = "s"});
  ASSERT_TRUE(sub.ok()) << sub.error().joined();
  auto pub = c.publish("t", "payload-bytes", {.publisher_sequence = 1});
  ASSERT_TRUE(pub.ok()) << pub.error().joined();
  auto refused = c.publish("forbidden", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Publish refused: publish_not_authorized");

  // The message that overtook the SubAck comes first, then the one after the PubAck.
  auto first = c.expect(RecordType::Message);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ(first->payload, "early");
  EXPECT_TRUE(first->encrypted);
  auto second = c.expect(RecordType::Message);
  ASSERT_TRUE(second.ok()) << second.error().joined();
  EXPECT_EQ(second->payload, "payload-bytes");

  ASSERT_TRUE(c.ack("s", "t", 8).ok());
  ASSERT_TRUE(c.ping().ok());
  // Both Messages were taken above and ping() consumed its Pong, so a record arriving here would
  // be a stray or repeated delivery.
  auto nothing = c.receive(Millis(100));
  EXPECT_FALSE(nothing.ok());
  ASSERT_TRUE(c.close_record().ok());
  // Waiting for the end also completes the log: the broker notes Close before it returns and drops
  // the socket.
  EXPECT_TRUE(c.expect_closed().ok());

  // Hello and KeyRequest go plain, everything after the Key sealed.
  const auto seen = broker.seen();
  // With at least three entries, the loop below checks one sealed record or more.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(RecordType::Hello, false));
  EXPECT_EQ(seen[1], std::make_pair(RecordType::KeyRequest, false));
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_TRUE(seen[i].second) << i;
}

// A wrong pin does not stop connect() or hello(); the mismatch is reported by key_exchange(),
// which leaves no keys installed.
TEST(ClientSession, RefusesAKeyOtherThanThePinnedOne) {
  ScriptedBroker broker;
  auto other = random_array<32>();
  auto client = ZoltClient::connect(
      options_for(broker, base64url_encode(x25519_public_key(*other))));
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->hello().ok());
  auto key = (*client)->key_exchange();
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().message().find("is not the pinned key"), std::string::npos);
  EXPECT_FALSE((*client)->keys_installed());
}

TEST(ClientSession, ConnectionRefusedAndTimeoutsAreErrors) {
  std::uint16_t port;
  {
    // The acceptor borrows a free port and gives it back at the end of the block, which leaves a
    // port number with no listener.
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  ClientOptions o;
  o.port = port;
  o.timeout = Millis(500);
  EXPECT_FALSE(ZoltClient::connect(o).ok());

  // A peer that accepts and says nothing: the request times out.
  asio::io_context ctx;
  // accept() is never called. The system completes the TCP connection from the listen backlog, so
  // connect() succeeds although no answer to Hello can come.
  asio::ip::tcp::acceptor silent(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  o.port = silent.local_endpoint().port();
  auto client = ZoltClient::connect(o);
  ASSERT_TRUE(client.ok());
  auto ack = (*client)->hello();
  ASSERT_FALSE(ack.ok());
  EXPECT_NE(ack.error().joined().find("timed out"), std::string::npos);
}

}  // namespace
}  // namespace zolt::test
