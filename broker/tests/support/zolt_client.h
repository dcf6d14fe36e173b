// A blocking ZOLT/1 client for tests and the load generator: plain TCP or TLS 1.3, sealed records
// after KeyRequest/Key (TLS sealing or AES-only X25519 agreement against a pinned broker key), and
// a UDP helper. Every call waits at most its time-out (the options' default when none is given)
// and returns an Error, never throws. Records that arrive while a request waits for its answer
// (Messages, Gaps) are kept in order and returned by the next receive(). Not thread-safe: one
// thread drives one client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "protocol/protocol.h"

// OpenSSL's session type, named without its header: an owned session is freed with SSL_free.
struct ssl_st;

namespace zolt::test {

using Millis = std::chrono::milliseconds;
// Waits take microseconds so that paced senders can wait for less than a millisecond.
using Timeout = std::chrono::microseconds;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Address the client's socket is bound to before it connects (another loopback address plays
  // another peer); empty: the system's choice.
  std::string local_address;
  bool tls = false;
  // PEM file of the CA (or the self-signed certificate) to trust; empty: the system's store.
  std::string tls_ca_file;
  // false accepts any certificate: only for tests that are not about the certificate.
  bool tls_verify = true;
  // Name checked against the certificate and sent as SNI (for host names); empty: `host`.
  std::string tls_server_name;
  // The broker's static X25519 public key (unpadded base64url) that AES-only agreement pins.
  // Empty: trust the key that HelloAck announces (tests of the exchange itself only).
  std::string broker_public_key;
  // Bounds of what this client encodes and decodes; generous so tests can send oversized records.
  std::size_t max_header_bytes = 65535;
  std::size_t max_payload_bytes = 64u << 20;
  Millis timeout{5000};
};

struct SubscribeOptions {
  std::string filter;
  std::string subscription_id = "sub-1";
  std::optional<std::string> from;         // absent: the broker's "latest"
  std::optional<std::string> share_group;  // absent: no share group
  std::optional<std::string> worker_id;    // sent as "workerID"
};

struct PublishOptions {
  std::optional<std::string> publisher_session_id;
  std::optional<std::uint64_t> publisher_sequence;
  std::optional<Json> metadata;
};

class UdpClient;

struct TlsSessionFree {
  void operator()(::ssl_st* session) const;
};
using TlsSession = std::unique_ptr<::ssl_st, TlsSessionFree>;

// A connection handed over by ZoltClient::release() to an event loop of its own.
struct ReleasedConnection {
  int fd = -1;  // the connected TCP socket (non-blocking under TLS); now the receiver's to close
  // The established TLS session over `fd` (none on plain TCP), with what it has read ahead or
  // decrypted but not yet returned: that part of the stream comes after `inbound`.
  TlsSession tls;
  std::optional<protocol::RecordCipher> stream_cipher;  // both directions, where the client left it
  std::string inbound;                                  // bytes read after the last whole record
  std::deque<protocol::Record> kept;  // records received while a request waited, not yet returned
};

class ZoltClient {
 public:
  static Result<std::unique_ptr<ZoltClient>> connect(ClientOptions options);
  ~ZoltClient();
  ZoltClient(const ZoltClient&) = delete;
  ZoltClient& operator=(const ZoltClient&) = delete;

  // Sends one record, sealed exactly when keys are installed. Adds nothing to `header`.
  Status send(protocol::RecordType type, Json header, std::string_view payload = {});
  // Sends one record unsealed even after the key exchange.
  Status send_plain(protocol::RecordType type, Json header, std::string_view payload = {});
  // Writes bytes as they are, for malformed-input tests.
  Status send_raw(std::string_view bytes);
  // Encodes into the outgoing buffer without writing. flush() writes everything buffered, and so
  // does every send and every receive that has to wait for the broker.
  Status queue(protocol::RecordType type, Json header, std::string_view payload = {});
  Status flush();

  // The next record (kept ones first). Errors: time-out ("timed out ..."), the connection closed
  // by the broker ("connection closed by the broker"), or a record that does not decode.
  Result<protocol::Record> receive(std::optional<Timeout> timeout = {});
  // The next record, which must be of `type`; another type is an error naming it and its header.
  Result<protocol::Record> expect(protocol::RecordType type, std::optional<Timeout> timeout = {});
  // Succeeds when the broker closes the connection within the time-out; a record that arrives
  // first is an error naming it.
  Status expect_closed(std::optional<Timeout> timeout = {});

  // Hello → HelloAck header; remembered for key_exchange() and handshake().
  Result<Json> hello();
  // KeyRequest → Key header. Installs the stream and datagram ciphers for TLS sealing ("key") and
  // AES-only agreement ("mode"); "disabled": true installs nothing. AES-only fails unless the
  // Key's broker key equals the pinned one.
  Result<Json> key_exchange();
  // Auth → AuthOk header; AuthError is the error "authentication failed (<code>)".
  Result<Json> auth(const std::string& client_id, const std::string& username,
                    const std::string& password);
  // Hello, then key exchange and Auth in the order the broker's modes require (AES-only: keys
  // first; TLS with sealing: Auth first; no sealing: Auth only). Returns the AuthOk header.
  Result<Json> handshake(const std::string& client_id, const std::string& username,
                         const std::string& password);
  // Subscribe → SubAck header; an Error answer is the error "Subscribe refused: <code>".
  Result<Json> subscribe(const SubscribeOptions& options);
  // Unsubscribe → UnsubAck header.
  Result<Json> unsubscribe(const std::string& subscription_id);
  // Publish → PubAck header; an Error answer is the error "Publish refused: <code>".
  Result<Json> publish(const std::string& topic, std::string_view payload,
                       const PublishOptions& options = {});
  // MsgAck (no answer). `flush` false leaves it in the outgoing buffer.
  Status ack(const std::string& subscription_id, const std::string& topic,
             std::uint64_t topic_sequence, bool flush = true);
  // Ping → Pong header.
  Result<Json> ping();
  // Close record (no answer); the connection stays open.
  Status close_record();
  // Closes the socket; later calls fail.
  void disconnect();
  // Flushes what is queued, then hands over the socket, its TLS session, the stream cipher and
  // everything read but not yet returned by receive(); later calls fail as after disconnect().
  // Refused once a write to the TLS session has not finished: the session may hold part of it.
  Result<ReleasedConnection> release();

  // A fresh requestId ("c1", "c2", ...).
  std::string next_request_id();
  // The Publish header that publish() sends, for callers that queue publishes themselves.
  static Json publish_header(const std::string& topic, const std::string& request_id,
                             const PublishOptions& options);

  bool keys_installed() const;
  // Every byte written to the broker so far, handshake included.
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  const std::optional<Json>& hello_ack() const { return hello_ack_; }
  // From AuthOk (no sealing) or Key (sealing); empty before.
  const std::string& udp_association_token() const { return udp_token_; }
  const std::string& connection_id() const { return connection_id_; }
  std::uint16_t local_port() const;
  // The datagram cipher of the key exchange, handed over once (to a UdpClient).
  std::optional<protocol::RecordCipher> take_datagram_cipher();
  const ClientOptions& options() const { return options_; }

 private:
  struct Io;
  explicit ZoltClient(ClientOptions options);
  Status encode_into_outgoing(protocol::RecordType type, Json header, std::string_view payload,
                              bool seal);
  Result<protocol::Record> read_record(Timeout timeout);
  // Waits for the answer to `request_id` of one of the two types; keeps everything else.
  Result<protocol::Record> await_answer(const std::string& request_id, protocol::RecordType a,
                                        protocol::RecordType b, Timeout timeout);
  Status install_keys(std::span<const std::uint8_t> key, const Json& key_header);

  ClientOptions options_;
  std::unique_ptr<Io> io_;
  std::string inbound_;
  std::size_t inbound_start_ = 0;
  std::string outgoing_;
  std::deque<protocol::Record> kept_;
  std::optional<protocol::RecordCipher> stream_cipher_;
  std::optional<protocol::RecordCipher> datagram_cipher_;
  std::optional<Json> hello_ack_;
  std::string udp_token_;
  std::string connection_id_;
  std::uint64_t request_counter_ = 0;
  std::uint64_t bytes_sent_ = 0;
};

// One UDP association of a ZoltClient's session: every datagram carries the association token and
// is sealed with the session's datagram cipher when it has one.
class UdpClient {
 public:
  // Opens a socket on 127.0.0.1 (port 0) towards host:port. Takes the client's datagram cipher.
  static Result<std::unique_ptr<UdpClient>> open(ZoltClient& session, const std::string& host,
                                                 std::uint16_t port);
  // The same with an explicit token and cipher, for tests of foreign or stale tokens.
  static Result<std::unique_ptr<UdpClient>> open(std::string host, std::uint16_t port,
                                                 std::string token,
                                                 std::optional<protocol::RecordCipher> cipher,
                                                 Millis timeout);
  ~UdpClient();

  // Sends one datagram; "udpAssociationToken" is added to `header`.
  Status send(protocol::RecordType type, Json header, std::string_view payload = {});
  Status send_raw(std::string_view bytes);
  // The next datagram from the broker, decoded with the cipher when it is sealed.
  Result<protocol::Record> receive(std::optional<Timeout> timeout = {});
  // UdpBind → UdpBindAck header; Ping → Pong header (no "requestId" on UDP).
  Result<Json> bind();
  Result<Json> ping();
  // Publish (best effort, no answer).
  Status publish(const std::string& topic, std::string_view payload,
                 std::optional<Json> metadata = {});
  std::uint16_t local_port() const;
  protocol::RecordCipher* cipher() { return cipher_ ? &*cipher_ : nullptr; }

 private:
  struct Io;
  UdpClient() = default;
  std::unique_ptr<Io> io_;
  std::string token_;
  std::optional<protocol::RecordCipher> cipher_;
  Millis timeout_{5000};
};

}  // namespace zolt::test
