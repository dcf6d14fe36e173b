// What the load generator's event loops rely on: the header reader agrees with the codec's full
// parse on every header it accepts and refuses the rest (a wrong field would make the exactly-once
// check count the wrong thing), and the test client hands over an established connection with
// every byte it had read but not yet returned, in stream order, its TLS session included.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <filesystem>
#include <thread>

#include "protocol/protocol.h"
#include "support/python.h"
#include "support/zolt_client.h"
#include "zolt_bench/header_scan.h"
#include "zolt_bench/tls_layer.h"

namespace zolt::bench {
namespace {

using protocol::RecordType;

std::string record(RecordType type, Json header, std::string_view payload) {
  return protocol::encode_record(protocol::kStreamMagic, type, std::move(header), payload, nullptr,
                                 1024, 65536)
      .value();
}

TEST(ZoltBenchHandover, HeaderReaderAgreesWithTheCodec) {
  const char* accepted[] = {
      R"({"metadata":{"a":[1,{"b":"}\"]"}]},"publisher":{"clientId":"zolt-admin"},"receivedAt":1765000000000,)"
      R"("replay":false,"seq":7,"subscriptionId":"s3","topic":"bench/x/fanout/0","topicSequence":42})",
      R"({"duplicate":true,"publisherSequence":3,"requestId":"c3","topic":"t","topicSequence":0})",
      R"({"code":"FORBIDDEN","requestId":""})",
      R"( { "seq" : 18446744073709551615 , "topic" : "" , "note" : null } )",
      R"({})",
  };
  for (const char* text : accepted) {
    const auto f = scan_header(text);
    ASSERT_TRUE(f.has_value()) << text;
    const Json h = Json::parse(text);
    auto str = [&](const char* k) {
      return h.contains(k) ? std::optional<std::string>(h[k].get<std::string>()) : std::nullopt;
    };
    auto num = [&](const char* k) {
      return h.contains(k) ? std::optional<std::uint64_t>(h[k].get<std::uint64_t>()) : std::nullopt;
    };
    EXPECT_EQ(f->seq, num("seq")) << text;
    EXPECT_EQ(f->topic_sequence, num("topicSequence")) << text;
    EXPECT_EQ(f->subscription_id ? std::optional<std::string>(*f->subscription_id) : std::nullopt,
              str("subscriptionId")) << text;
    EXPECT_EQ(f->topic ? std::optional<std::string>(*f->topic) : std::nullopt, str("topic")) << text;
    EXPECT_EQ(f->code ? std::optional<std::string>(*f->code) : std::nullopt, str("code")) << text;
    EXPECT_EQ(f->duplicate, h.value("duplicate", false)) << text;
  }

  // Left to the codec: escapes in a wanted string, a repeated member, numbers that are not plain
  // unsigned integers, other documents and malformed text.
  const char* refused[] = {
      R"({"topic":"a\/b"})",       R"({"seq":1,"seq":2})",         R"({"seq":-1})",
      R"({"topicSequence":1.5})",  R"({"seq":1e3})",               R"({"seq":18446744073709551616})",
      R"({"seq":01})",             R"({"duplicate":"yes"})",       R"({"topic":5})",
      R"([1,2])",                  R"({"seq":1)",                  R"({"seq":1} x)",
      R"({"a":{"b":1})",           R"({"to\u0070ic":"t"})",        "",
  };
  for (const char* text : refused) EXPECT_FALSE(scan_header(text).has_value()) << text;
}

// A peer that answers Hello with a Message first, then HelloAck, then one more record split in two.
TEST(ZoltBenchHandover, ReleaseHandsOverKeptRecordsAndUnreadBytes) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string early = record(RecordType::Message, {{"topic", "early"}}, "one");
  const std::string late = record(RecordType::Message, {{"topic", "late"}}, "two");
  std::thread peer([&] {
    asio::ip::tcp::socket s(ctx);
    acceptor.accept(s);
    char buffer[4096];
    s.read_some(asio::buffer(buffer));  // Hello
    const std::string answer =
        early + record(RecordType::HelloAck, {{"requestId", "c1"}}, "") + late.substr(0, 5);
    asio::write(s, asio::buffer(answer));
    asio::error_code ec;
    s.read_some(asio::buffer(buffer), ec);  // until the client closes
  });

  test::ClientOptions o;
  o.port = acceptor.local_endpoint().port();
  auto client = test::ZoltClient::connect(o);
  ASSERT_TRUE(client.ok()) << client.error().joined();
  ASSERT_TRUE((*client)->hello().ok());
  auto released = (*client)->release();
  ASSERT_TRUE(released.ok()) << released.error().joined();
  ASSERT_EQ(released->kept.size(), 1u);
  EXPECT_EQ(released->kept.front().header["topic"], "early");
  EXPECT_EQ(released->kept.front().payload, "one");
  EXPECT_EQ(released->inbound, late.substr(0, 5));  // one loopback write, one read
  EXPECT_FALSE(released->stream_cipher.has_value());
  EXPECT_FALSE((*client)->receive().ok());  // the client no longer has the connection
  ASSERT_GE(released->fd, 0);
  ::close(released->fd);
  peer.join();
}

// A TLS peer that answers Hello with HelloAck and a Message in two TLS records of one TCP segment,
// so that the client's read-ahead takes the Message in with the HelloAck and keeps it inside the
// session; the released session must still yield it, and what it seals must reach the peer.
TEST(ZoltBenchHandover, ReleaseHandsOverTheTlsSessionWithWhatItReadAhead) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zolt-bench-handover-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "peer.crt").string(), key = (dir / "peer.key").string();
  int status = 0;
  test::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                        " -out " + cert + " 2>/dev/null",
                    "", status);
  ASSERT_EQ(status, 0);

  asio::io_context ctx;
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  ssl.use_certificate_chain_file(cert);
  ssl.use_private_key_file(key, asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string message = record(RecordType::Message, {{"topic", "ahead"}}, "three");
  const std::string ping = record(RecordType::Ping, {{"requestId", "p"}}, "");
  std::string peer_received;
  std::thread peer([&] {
    asio::ip::tcp::socket s(ctx);
    acceptor.accept(s);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ssl);
    asio::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    char buffer[4096];
    tls.read_some(asio::buffer(buffer), ec);  // Hello
    const int on = 1, off = 0;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
    asio::write(tls, asio::buffer(record(RecordType::HelloAck, {{"requestId", "c1"}}, "")), ec);
    asio::write(tls, asio::buffer(message), ec);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    peer_received.resize(ping.size());
    asio::read(tls, asio::buffer(peer_received), ec);
  });

  test::ClientOptions o;
  o.port = acceptor.local_endpoint().port();
  o.tls = true;
  o.tls_ca_file = cert;
  auto client = test::ZoltClient::connect(o);
  ASSERT_TRUE(client.ok()) << client.error().joined();
  ASSERT_TRUE((*client)->hello().ok());
  auto released = (*client)->release();
  ASSERT_TRUE(released.ok()) << released.error().joined();
  EXPECT_TRUE(released->inbound.empty());
  ASSERT_TRUE(released->tls);
  auto layer = TlsLayer::adopt(std::move(released->tls));
  ASSERT_TRUE(layer.ok()) << layer.error().joined();

  // Before any ciphertext is given: the Message is inside the session.
  std::string plain(65536, '\0');
  auto got = layer->read_plain(plain);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_EQ(plain.substr(0, *got), message);

  std::string wire;
  ASSERT_TRUE(layer->seal(ping, wire).ok());
  ASSERT_FALSE(wire.empty());
  pollfd writable{released->fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 3000), 1);
  ASSERT_EQ(::send(released->fd, wire.data(), wire.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wire.size()));
  peer.join();
  EXPECT_EQ(peer_received, ping);
  ::close(released->fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zolt::bench
