// The UDP listener: best-effort traffic of sessions that hold a UDP association.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "broker/broker.h"
#include "broker/communication.h"
#include "broker/handlers.h"
#include "common/event.h"

namespace zolt::broker {
namespace {

// Receives datagrams one at a time, checks their layout, finds the session by the association
// token in the header and opens the record with that session's datagram cipher. The record then
// binds the sender's address, is answered with a Pong, or goes on to the publish handler. Replies
// go to the address stored by the bind, so a session needs one before it can be answered. Session
// locks are held in short scopes that end before any suspension. A failed datagram is dropped with
// a debug event, while a receive error other than "try again" ends the listener.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The largest datagram UDP can carry; no valid record is longer, whatever the limits say.
constexpr std::size_t kMaxDatagram = 65535;

using UdpSocket = asio::ip::udp::socket;
using UdpEndpoint = asio::ip::udp::endpoint;

// Most significant byte first: 00 00 01 02 gives 258. Each byte is widened before the shift, since
// a promoted int would overflow for a first byte of 0x80 or more.
std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

Json udp_answer(const std::string& token) {
  return {{"udpAssociationToken", token}, {"timestamp", protocol::unix_time_ms()}};
}

// Steps 8 and 9 under the session's datagram cipher lock.
Result<protocol::Record> open_datagram(Session& session, std::string_view data,
                                       const RecordLimits& limits) {
  // Receiving and sending share the one datagram cipher, so this lock covers both the mode check
  // and the decoding.
  std::lock_guard lock(session.datagram_cipher_mutex);
  // Byte 4 can be read because check_datagram has already required a whole prefix.
  const bool sealed = static_cast<unsigned char>(data[4]) == 1;
  // The modes must agree in both directions: a plain datagram is refused when the session has a
  // cipher, and a sealed one when it has none.
  if (session.datagram_cipher.has_value() != sealed)
    return Error("UDP encryption mode does not match the TCP session");
  auto r = protocol::decode_record(protocol::kDatagramMagic, data,
                                   session.datagram_cipher ? &*session.datagram_cipher : nullptr,
                                   limits.max_header_bytes, limits.max_payload_bytes);
  if (!r.ok()) return r.error().to_error();
  return std::move(r).value();
}

// The structural checks of steps 2 to 4, before any lock; the parsed header on success.
Result<Json> check_datagram(std::string_view data, const RecordLimits& limits) {
  using protocol::ProtocolError;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // The length test comes first, so an empty or one-byte datagram is rejected without reading past
  // its end.
  if (n < 2 || bytes[0] != 'Z' || bytes[1] != 'U') return Error("invalid UDP magic");
  if (n < protocol::kPrefixSize)
    return ProtocolError(ProtocolError::Kind::InvalidCiphertext).to_error();
  if (bytes[2] != 1) return ProtocolError::unsupported_version(bytes[2]).to_error();
  if (bytes[4] > 1) return ProtocolError::unknown_flags(bytes[4]).to_error();
  // Header length from two big-endian bytes: 01 20 gives 288.
  const std::size_t h = (std::size_t{bytes[5]} << 8) | bytes[6];
  const std::size_t p = read_be32(bytes + 7);
  if (h > limits.max_header_bytes)
    return ProtocolError(ProtocolError::Kind::HeaderTooLarge).to_error();
  if (p > limits.max_payload_bytes)
    return ProtocolError(ProtocolError::Kind::PayloadTooLarge).to_error();
  // The length must match exactly, so both truncated datagrams and trailing bytes are refused.
  // With h = 40 and p = 100, a plain datagram is the prefix plus 140 bytes, and a sealed one has
  // the tag on top.
  if (n != protocol::kPrefixSize + h + p + (bytes[4] == 1 ? protocol::kTagSize : 0))
    return ProtocolError(ProtocolError::Kind::InvalidCiphertext).to_error();
  // The header is readable even in a sealed datagram, which is needed because its token selects
  // the session whose cipher opens the rest. Until open_datagram succeeds, its contents are only a
  // claim.
  auto parsed = protocol::parse_header(data.substr(protocol::kPrefixSize, h));
  if (!parsed.ok()) return parsed.error().to_error();
  return std::move(parsed).value();
}

asio::awaitable<Status> send_udp_record(BrokerState& state, UdpSocket& socket, Session& session,
                                        protocol::RecordType type, Json header) {
  std::optional<UdpEndpoint> peer;
  {
    // Copies the address so that the lock is not held during encoding and sending.
    std::shared_lock lock(session.udp_peer_mutex);
    peer = session.udp_peer;
  }
  if (!peer) co_return Error("UDP not bound");
  // Encoding consumes `header`, so the log entry needs its own copy.
  const Json logged = header;
  std::string bytes;
  bool sealed = false;
  {
    // Released before the send suspends: a std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another.
    std::lock_guard lock(session.datagram_cipher_mutex);
    protocol::RecordCipher* cipher = session.datagram_cipher ? &*session.datagram_cipher : nullptr;
    sealed = cipher != nullptr;
    auto encoded = protocol::encode_record(protocol::kDatagramMagic, type, std::move(header), "",
                                           cipher, state.record_limits.max_header_bytes,
                                           state.record_limits.max_payload_bytes);
    if (!encoded.ok()) co_return encoded.error().to_error();
    bytes = std::move(encoded).value();
  }
  auto [ec, sent] = co_await socket.async_send_to(asio::buffer(bytes), *peer, kTuple);
  if (ec) co_return Error(ec.message());
  log_communication("sent", "udp", peer->address(), peer->port(), session, logged, type, sealed,
                    protocol::prefix_header_length(bytes), 0, sent);
  co_return Status{};
}

// `data` points into the listener's receive buffer. It stays valid across suspensions because the
// listener awaits this call before it receives again.
asio::awaitable<Status> handle_datagram(std::shared_ptr<BrokerState> state, UdpSocket& socket,
                                        std::string_view data, UdpEndpoint source) {
  const auto& limits = state->record_limits;
  ZOLT_CO_TRY(Json parsed, check_datagram(data, limits));
  const std::size_t h = protocol::prefix_header_length(data);
  ZOLT_CO_TRY(std::string token, protocol::require_str_field(parsed, "udpAssociationToken"));

  SessionPtr session;
  {
    // Copying the shared pointer keeps the session alive after the lock is released, even if the
    // association is removed meanwhile.
    std::shared_lock lock(state->udp_mutex);
    auto it = state->udp_associations.find(token);
    if (it != state->udp_associations.end()) session = it->second;
  }
  if (!session) co_return Error("unknown UDP association");
  {
    // A bound session accepts only its stored peer, and this is checked before any decryption
    // work. A session without a peer passes, which lets its first UdpBind through.
    std::shared_lock lock(session->udp_peer_mutex);
    if (session->udp_peer && *session->udp_peer != source) co_return Error("UDP source mismatch");
  }
  auto decoded = open_datagram(*session, data, limits);
  if (!decoded.ok()) co_return std::move(decoded).error();
  protocol::Record record = std::move(decoded).value();
  log_communication("received", "udp", source.address(), source.port(), *session, record.header,
                    record.record_type, record.encrypted, h, record.payload.size(), data.size());

  using protocol::RecordType;
  switch (record.record_type) {
    case RecordType::UdpBind: {
      {
        // Runs only after the record has been opened, so a datagram that fails decoding cannot set
        // the peer. The peer must be stored before the acknowledgement, which is sent to it, and
        // this lock must end first because send_udp_record takes the same mutex.
        std::unique_lock lock(session->udp_peer_mutex);
        session->udp_peer = source;
      }
      Json ack = udp_answer(token);
      co_return co_await send_udp_record(*state, socket, *session, RecordType::UdpBindAck,
                                         std::move(ack));
    }
    case RecordType::Ping: {
      Json pong = udp_answer(token);
      co_return co_await send_udp_record(*state, socket, *session, RecordType::Pong,
                                         std::move(pong));
    }
    case RecordType::Publish:
      // Ensures the publish handler receives an object, empty if need be.
      if (!record.header.is_object()) record.header = Json::object();
      co_return co_await handle_publish(state, session, std::move(record.header),
                                        std::move(record.payload), false);
    default:
      co_return Error("unexpected UDP record");
  }
}

}  // namespace

asio::awaitable<Error> run_udp_listener(std::shared_ptr<BrokerState> state,
                                        std::shared_ptr<UdpSocket> socket) {
  // One buffer serves every datagram. At the UDP maximum size, none is cut short.
  std::vector<char> buffer(kMaxDatagram, 0);
  for (;;) {
    UdpEndpoint source;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), source, kTuple);
    // These codes mean nothing was ready, not that the socket failed.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return Error(ec.message()).context("receive UDP datagram");
    Status handled{};
    // An exception caused by one datagram becomes an ordinary error, so it does not end the
    // listener for the other sessions.
    try {
      handled =
          co_await handle_datagram(state, *socket, std::string_view(buffer.data(), n), source);
    } catch (const std::exception& e) {
      handled = Error(e.what());
    }
    if (!handled.ok()) {
      ZOLT_DEBUG(kTarget, "dropped ZOLT UDP datagram", {"remote", endpoint_text(source)},
                 {"error", handled.error().message()});
    }
  }
}

}  // namespace zolt::broker
