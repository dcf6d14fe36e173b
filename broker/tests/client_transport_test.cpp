// The test client's transports against scripted peers on 127.0.0.1: a real TLS 1.3 handshake
// with certificate and name checks, and sealed UDP datagrams of an association.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/python.h"
#include "support/zolt_client.h"

namespace zolt::test {
namespace {

using protocol::RecordCipher;
using protocol::RecordType;

// Reads one record from a stream, or none when the peer has gone.
template <typename Stream>
std::optional<protocol::Record> read_one(Stream& s) {
  // Sized to the prefix because asio::read fills the whole buffer or fails, so nothing of a
  // following record is taken by mistake.
  std::string buffer(protocol::kPrefixSize, '\0');
  asio::error_code ec;
  asio::read(s, asio::buffer(buffer), ec);
  if (ec) return std::nullopt;
  const std::size_t length = protocol::check_stream_prefix(buffer, 1024, 65536).value();
  // The length includes the prefix. Resizing keeps the bytes already read, the second read fills
  // in the rest behind them, and decode_record gets the record in one piece.
  buffer.resize(length);
  asio::read(s, asio::buffer(buffer.data() + protocol::kPrefixSize, length - protocol::kPrefixSize), ec);
  if (ec) return std::nullopt;
  // No cipher is passed: these records are protected by the TLS stream and not sealed themselves.
  auto r = protocol::decode_record(protocol::kStreamMagic, buffer, nullptr, 1024, 65536);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// Serves connections one after another on its own thread, so a single peer can stand for all cases
// of the test, including those whose handshake fails.
class TlsPeer {
 public:
  explicit TlsPeer(const std::filesystem::path& dir)
      : ssl_(asio::ssl::context::tls_server), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    cert_ = (dir / "peer.crt").string();
    const std::string key = (dir / "peer.key").string();
    int status = 0;
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                    " -out " + cert_ + " 2>/dev/null",
                "", status);
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(status, 0);
    ssl_.use_certificate_chain_file(cert_);
    ssl_.use_private_key_file(key, asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    // A blocking accept is not woken by closing the acceptor: connect once to let it see stop_.
    stop_ = true;
    asio::error_code ignored;
    asio::ip::tcp::socket wake(ctx_);
    // stop_ is already true when this connection is accepted; set later, serve() could take it for
    // a client and wait in the handshake.
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& cert() const { return cert_; }

 private:
  void serve() {
    for (;;) {
      asio::ip::tcp::socket socket(ctx_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      // The stream only refers to the socket, which must therefore be declared first and outlive
      // it.
      asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      // A client that rejects the certificate makes the handshake fail here; the peer drops that
      // connection and accepts the next.
      if (ec) continue;
      while (auto r = read_one(tls)) {
        if (r->record_type != RecordType::Hello) continue;
        // The version field reports 1 only if TLS 1.3 was negotiated, which lets the test check
        // the protocol from the client's side.
        auto bytes = protocol::encode_record(
            protocol::kStreamMagic, RecordType::HelloAck,
            {{"requestId", protocol::header_request_id(r->header)}, {"tlsRequired", true},
             {"version", SSL_version(tls.native_handle()) == TLS1_3_VERSION ? 1 : 0}},
            {}, nullptr, 1024, 65536);
        asio::write(tls, asio::buffer(bytes.value()), ec);
      }
    }
  }

  asio::io_context ctx_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::string cert_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClientTransport, TlsChecksTheCertificateAndItsName) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zolt-client-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope ends the peer and joins its thread before the directory with its key and
    // certificate is removed.
    TlsPeer peer(dir);
    struct Case {
      const char* name;
      std::string ca;
      bool verify;
      std::string server_name;
      bool connects;
    } cases[] = {
        {"trusted certificate", peer.cert(), true, "", true},
        {"certificate for another name", peer.cert(), true, "broker.example", false},
        {"untrusted certificate", "", true, "", false},
        {"verification off", "", false, "", true},
    };
    // The first two cases differ only in the expected name, and the last two only in verification,
    // so each pair isolates one check.
    for (const Case& c : cases) {
      ClientOptions o;
      o.port = peer.port();
      o.tls = true;
      o.tls_ca_file = c.ca;
      o.tls_verify = c.verify;
      o.tls_server_name = c.server_name;
      o.timeout = Millis(3000);
      auto client = ZoltClient::connect(o);
      ASSERT_EQ(client.ok(), c.connects) << c.name << (client.ok() ? "" : client.error().joined());
      if (!c.connects) continue;
      auto ack = (*client)->hello();
      ASSERT_TRUE(ack.ok()) << c.name << ack.error().joined();
      EXPECT_EQ((*ack)["version"], 1) << c.name << ": not TLS 1.3";
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ClientTransport, UdpDatagramsCarryTheTokenAndAreSealedWithTheDatagramCipher) {
  const std::array<std::uint8_t, 32> key{7};
  const RecordCipher::Prefix udp_client{1, 1, 1, 1}, udp_server{2, 2, 2, 2};
  asio::io_context ctx;
  // Bound before the responder starts, so a datagram that arrives early waits in the socket's
  // buffer.
  asio::ip::udp::socket peer(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::pair<RecordType, bool>> seen;
  std::thread responder([&] {
    // The prefixes stand in the opposite order to the client's cipher below: each side puts its
    // own sending prefix first.
    RecordCipher cipher(key, udp_server, udp_client, true);
    for (int i = 0; i < 2; ++i) {
      // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short; only the
      // n bytes received are decoded.
      std::string buffer(70000, '\0');
      asio::ip::udp::endpoint from;
      const std::size_t n = peer.receive_from(asio::buffer(buffer), from);
      auto r = protocol::decode_record(protocol::kDatagramMagic, std::string_view(buffer).substr(0, n),
                                       &cipher, 1024, 65536);
      // A record that cannot be opened or lacks the token gets no answer and is not noted in seen.
      if (!r.ok() || r->header.value("udpAssociationToken", "") != "tok") return;
      seen.emplace_back(r->record_type, r->encrypted);
      const RecordType answer = r->record_type == RecordType::UdpBind ? RecordType::UdpBindAck : RecordType::Pong;
      auto bytes = protocol::encode_record(protocol::kDatagramMagic, answer,
                                           {{"udpAssociationToken", "tok"}, {"timestamp", 5}}, {},
                                           &cipher, 1024, 65536);
      peer.send_to(asio::buffer(bytes.value()), from);
    }
  });
  auto udp = UdpClient::open("127.0.0.1", peer.local_endpoint().port(), "tok",
                             RecordCipher(key, udp_client, udp_server, true), Millis(3000));
  ASSERT_TRUE(udp.ok()) << udp.error().joined();
  auto bound = (*udp)->bind();
  ASSERT_TRUE(bound.ok()) << bound.error().joined();
  EXPECT_EQ((*bound)["udpAssociationToken"], "tok");
  auto pong = (*udp)->ping();
  ASSERT_TRUE(pong.ok()) << pong.error().joined();
  // Joining first makes seen safe to read without a lock, as the responder can no longer write to
  // it.
  responder.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(RecordType::UdpBind, true));
  EXPECT_EQ(seen[1], std::make_pair(RecordType::Ping, true));
  // The client's counter moved once per datagram sent.
  EXPECT_EQ((*udp)->cipher()->next_send_sequence(), 3u);
}

}  // namespace
}  // namespace zolt::test
