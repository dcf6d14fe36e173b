// The UDP helper: ZOLT/1 datagrams ("ZU") of one association, sealed with the session's datagram
// cipher when the session has record keys.
#include "support/zolt_client.h"
#include "support/zolt_client_io.h"

namespace zolt::test {

using protocol::RecordType;
using detail::Clock;

namespace {
// 71680 bytes, more than the 65535 that UDP's length field can express, so a datagram is never cut
// off on receipt.
constexpr std::size_t kMaxDatagram = 70 * 1024;
}

// `ctx` must stay declared before `socket`: the socket is built on it and has to be destroyed
// first. The buffer is reused by each receive().
struct UdpClient::Io {
  asio::io_context ctx;
  asio::ip::udp::socket socket{ctx};
  asio::ip::udp::endpoint broker;
  std::string buffer = std::string(kMaxDatagram, '\0');
};

// Defined here because the header only declares Io, and unique_ptr needs the complete type to
// delete it.
UdpClient::~UdpClient() = default;

// The token is copied but the cipher is taken out of the session, so a second UdpClient opened
// this way has the token and no cipher.
Result<std::unique_ptr<UdpClient>> UdpClient::open(ZoltClient& session, const std::string& host,
                                                   std::uint16_t port) {
  if (session.udp_association_token().empty()) {
    return Error("the session has no UDP association token yet").context("open UDP association");
  }
  return open(host, port, session.udp_association_token(), session.take_datagram_cipher(),
              session.options().timeout);
}

Result<std::unique_ptr<UdpClient>> UdpClient::open(std::string host, std::uint16_t port,
                                                   std::string token,
                                                   std::optional<protocol::RecordCipher> cipher,
                                                   Millis timeout) {
  std::unique_ptr<UdpClient> client(new UdpClient());
  client->io_ = std::make_unique<Io>();
  client->token_ = std::move(token);
  client->cipher_ = std::move(cipher);
  client->timeout_ = timeout;
  asio::error_code ec;
  // Accepts literal addresses only; a name such as "localhost" is an error, as nothing is
  // resolved.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return detail::io_error("parse address", ec).context("open UDP socket to {}", host);
  client->io_->broker = asio::ip::udp::endpoint(address, port);
  client->io_->socket.open(client->io_->broker.protocol(), ec);
  if (!ec) {
    // The loopback address must be of the same family as the broker's, or the bind fails. Port 0
    // lets the system choose; local_port() tells which it took.
    client->io_->socket.bind(asio::ip::udp::endpoint(address.is_v4()
                                                         ? asio::ip::address(asio::ip::address_v4::loopback())
                                                         : asio::ip::address(asio::ip::address_v6::loopback()),
                                                     0),
                             ec);
  }
  if (ec) return detail::io_error("bind", ec).context("open UDP socket to {}:{}", host, port);
  return client;
}

std::uint16_t UdpClient::local_port() const {
  asio::error_code ec;
  auto endpoint = io_->socket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Status UdpClient::send_raw(std::string_view bytes) {
  asio::error_code ec;
  io_->socket.send_to(asio::buffer(bytes.data(), bytes.size()), io_->broker, 0, ec);
  if (ec) return detail::io_error("send", ec).context("send ZOLT datagram");
  return {};
}

// A header that is not an object is replaced by an empty one so that the token can be added. The
// token overwrites any the caller put there; to send another, open the client with it or use
// send_raw().
Status UdpClient::send(RecordType type, Json header, std::string_view payload) {
  if (!header.is_object()) header = Json::object();
  header["udpAssociationToken"] = token_;
  // The payload limit of 64u << 20 (67108864 bytes) is far above what UDP carries, so it does not
  // catch an oversized datagram; the socket's send does.
  auto bytes = protocol::encode_record(protocol::kDatagramMagic, type, std::move(header), payload,
                                       cipher(), 65535, 64u << 20);
  if (!bytes) {
    return bytes.error().to_error().context("encode {} datagram", protocol::record_type_name(type));
  }
  return send_raw(bytes.value());
}

Result<protocol::Record> UdpClient::receive(std::optional<Timeout> timeout) {
  const Timeout wait = timeout.value_or(timeout_);
  bool done = false;
  asio::error_code ec;
  std::size_t got = 0;
  asio::ip::udp::endpoint from;
  // The handler writes to locals of this call. That holds because run_until() comes back only
  // after the handler has run, on a time-out too, where the cancel makes it run.
  io_->socket.async_receive_from(asio::buffer(io_->buffer), from,
                                 [&](const asio::error_code& e, std::size_t n) {
                                   ec = e;
                                   got = n;
                                   done = true;
                                 });
  const bool finished = detail::run_until(io_->ctx, done, Clock::now() + wait, [&] {
    asio::error_code ignored;
    io_->socket.cancel(ignored);
  });
  if (!finished || ec == asio::error::operation_aborted) {
    // The wait is in microseconds: 1500 is reported as 1.5 ms.
    return Error::format("timed out after {} ms waiting for a datagram", wait.count() / 1000.0);
  }
  if (ec) return detail::io_error("receive", ec).context("receive ZOLT datagram");
  // The buffer keeps its full length and old bytes from earlier datagrams, so only the first `got`
  // bytes may be decoded.
  auto record = protocol::decode_record(protocol::kDatagramMagic,
                                        std::string_view(io_->buffer).substr(0, got), cipher(),
                                        65535, 64u << 20);
  if (!record) return record.error().to_error().context("decode datagram from the broker");
  return std::move(record).value();
}

// With no "requestId" to match, the next datagram is taken as the answer. A Message that arrives
// first is consumed and reported as an error, so read what is outstanding before calling this or
// ping().
Result<Json> UdpClient::bind() {
  ZOLT_TRY_STATUS(send(RecordType::UdpBind, Json::object()));
  ZOLT_TRY(protocol::Record answer, receive());
  if (answer.record_type != RecordType::UdpBindAck) {
    return Error::format("expected UdpBindAck but received {}",
                         protocol::record_type_name(answer.record_type));
  }
  return std::move(answer.header);
}

Result<Json> UdpClient::ping() {
  ZOLT_TRY_STATUS(send(RecordType::Ping, Json::object()));
  ZOLT_TRY(protocol::Record answer, receive());
  if (answer.record_type != RecordType::Pong) {
    return Error::format("expected Pong but received {}",
                         protocol::record_type_name(answer.record_type));
  }
  return std::move(answer.header);
}

// Success means the datagram was handed to the system, not that the broker received or accepted
// it.
Status UdpClient::publish(const std::string& topic, std::string_view payload,
                          std::optional<Json> metadata) {
  Json header{{"topic", topic}};
  if (metadata) header["metadata"] = std::move(*metadata);
  return send(RecordType::Publish, std::move(header), payload);
}

}  // namespace zolt::test
