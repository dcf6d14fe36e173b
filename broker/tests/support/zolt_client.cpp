// The client's connection: TCP or TLS set-up, framing of the byte stream into records, sealing and
// opening with the session's stream cipher.
#include "support/zolt_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <optional>

#include "support/zolt_client_io.h"

namespace zolt::test {

using protocol::RecordType;
using detail::Clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Answers are searched for among records that arrive meanwhile; a peer that floods us with
// unrelated records while we wait must not grow memory without bound.
constexpr std::size_t kMaxKeptRecords = 1 << 20;

Error protocol_error(const protocol::ProtocolError& e, const char* what) {
  return e.to_error().context(what);
}

}  // namespace

// TLS runs on OpenSSL directly over the socket's descriptor rather than through a stream with
// buffers of its own, so that every byte the session has read ahead stays inside the SSL object
// and release() can hand the session over whole.
struct ZoltClient::Io {
  // Declaration order matters: the socket is built on ctx, so ctx comes first and is destroyed
  // last, while the TLS session is freed before the socket and context it uses.
  asio::io_context ctx;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  asio::ip::tcp::socket socket{ctx};
  TlsSession tls;
  // A TLS write that timed out or failed may have left a record inside the session.
  bool tls_write_unfinished = false;
  // Set only when connect() has finished, TLS handshake included; cleared by disconnect() and
  // release().
  bool open = false;
  // Separate from open: the broker has ended the connection but our socket is not closed yet. Once
  // set, read_record serves complete buffered records and then reports the close without reading
  // the socket again.
  bool peer_closed = false;

  // A cancelled operation completes with operation_aborted, while the descriptor stays open.
  void cancel() {
    asio::error_code ignored;
    socket.cancel(ignored);
  }

  // Retries `step` (one SSL_*_ex call, 1 on success) until it succeeds, waiting for the socket
  // whenever the session needs it. False when the deadline passed first.
  template <typename Step>
  bool drive_tls(Step step, Clock::time_point deadline, asio::error_code& ec) {
    for (;;) {
      // SSL_get_error looks at the thread's error queue, so an entry left by an earlier call could
      // make this step look failed.
      ERR_clear_error();
      const int r = step();
      if (r == 1) return true;
      const int e = SSL_get_error(tls.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ec = tls_error(e);
        // True means only that the deadline did not pass. The failure itself is in ec, so callers
        // have to check both.
        return true;
      }
      bool done = false;
      // The direction comes from the session, not from the caller: a TLS read can need the socket
      // to be writable and a write can need it readable.
      socket.async_wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                 : asio::socket_base::wait_write,
                        [&](const asio::error_code& x) {
                          ec = x;
                          done = true;
                        });
      if (!detail::run_until(ctx, done, deadline, [&] { cancel(); })) return false;
      if (ec) return true;
    }
  }

  // The error of a failed TLS call, named as Asio's TLS stream names it.
  static asio::error_code tls_error(int ssl_error) {
    // The peer ended the TLS session properly with a close notification.
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long e = ERR_get_error();
    if (ssl_error == SSL_ERROR_SYSCALL && e == 0) {
      // With nothing in the error queue, errno is the only cause left; if that is 0 too, the
      // connection simply ended.
      return errno != 0 ? asio::error_code(errno, asio::error::get_system_category())
                        : asio::error_code(asio::error::eof);
    }
    // The TCP stream ended without a TLS close notification, which is kept distinct from the
    // orderly eof above.
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
    if (e == 0) return asio::error::connection_aborted;  // a failure that left no reason
    return asio::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  }

  // Reads what is there, up to `buffer`'s size, or waits for it; false when the deadline passed.
  bool read_some(asio::mutable_buffer buffer, Clock::time_point deadline, std::size_t& got,
                 asio::error_code& ec) {
    got = 0;
    if (tls) {
      return drive_tls([&] { return SSL_read_ex(tls.get(), buffer.data(), buffer.size(), &got); },
                       deadline, ec);
    }
    bool done = false;
    socket.async_read_some(buffer, [&](const asio::error_code& e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    return detail::run_until(ctx, done, deadline, [&] { cancel(); });
  }

  // Writes all of `bytes`; false when the deadline passed first.
  bool write_all(std::string_view bytes, Clock::time_point deadline, std::size_t& written,
                 asio::error_code& ec) {
    written = 0;
    if (tls) {
      // Partial writes are enabled, so one call may take just one TLS record's worth. With the
      // usual 16384-byte records, 40000 bytes go out as 16384, 16384 and 7232, and written always
      // tells how much the session has accepted.
      while (written < bytes.size() && !ec) {
        std::size_t n = 0;
        if (!drive_tls([&] {
              return SSL_write_ex(tls.get(), bytes.data() + written, bytes.size() - written, &n);
            }, deadline, ec)) {
          tls_write_unfinished = true;
          return false;
        }
        written += n;
      }
      if (ec) tls_write_unfinished = true;
      return true;
    }
    bool done = false;
    // Without TLS the composed write sends everything or stops on an error, and n still counts
    // what went out before that.
    asio::async_write(socket, asio::buffer(bytes), [&](const asio::error_code& e, std::size_t n) {
      ec = e;
      written = n;
      done = true;
    });
    return detail::run_until(ctx, done, deadline, [&] { cancel(); });
  }
};

// SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close the
// socket.
void TlsSessionFree::operator()(::ssl_st* session) const { SSL_free(session); }

ZoltClient::ZoltClient(ClientOptions options)
    : options_(std::move(options)), io_(std::make_unique<Io>()) {}

ZoltClient::~ZoltClient() { disconnect(); }

// One deadline, taken before the name lookup, spans the whole set-up: if lookup and TCP connect
// use 2 s of a 5 s timeout, the TLS handshake has 3 s left. The client is marked open only at the
// end, so on an early return its destructor skips disconnect() and the socket member closes
// itself.
Result<std::unique_ptr<ZoltClient>> ZoltClient::connect(ClientOptions options) {
  const std::string where = fmt::format("{}:{}", options.host, options.port);
  std::unique_ptr<ZoltClient> client(new ZoltClient(std::move(options)));
  Io& io = *client->io_;
  const ClientOptions& opts = client->options_;
  const auto deadline = Clock::now() + opts.timeout;

  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io.ctx);
  auto endpoints = resolver.resolve(opts.host, std::to_string(opts.port), ec);
  if (ec) return detail::io_error("resolve", ec).context("connect to ZOLT broker {}", where);

  bool done = false;
  if (opts.local_address.empty()) {
    asio::async_connect(io.socket, endpoints,
                        [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                          ec = e;
                          done = true;
                        });
  } else {
    // The socket must be opened for one protocol and bound before connecting, so only the first
    // resolved endpoint is tried here, unlike the branch above, which goes through them in turn.
    // Each step runs only if ec is still clear.
    const asio::ip::tcp::endpoint remote = *endpoints.begin();
    const asio::ip::tcp::endpoint local(asio::ip::make_address(opts.local_address, ec), 0);
    if (!ec) io.socket.open(remote.protocol(), ec);
    if (!ec) io.socket.bind(local, ec);
    if (ec) return detail::io_error("bind", ec).context("connect to ZOLT broker {}", where);
    io.socket.async_connect(remote, [&](const asio::error_code& e) {
      ec = e;
      done = true;
    });
  }
  // Closes the socket instead of cancelling, because the connect over several endpoints would
  // answer a cancelled attempt by trying the next one; a closed socket stops it.
  if (!detail::run_until(io.ctx, done, deadline, [&] { io.socket.close(ec); })) {
    return Error("timed out").context("connect to ZOLT broker {}", where);
  }
  if (ec) return detail::io_error("connect", ec).context("connect to ZOLT broker {}", where);
  // Records are small and latency matters more than segment count.
  io.socket.set_option(asio::ip::tcp::no_delay(true), ec);

  if (opts.tls) {
    SSL_CTX_set_min_proto_version(io.ssl.native_handle(), TLS1_3_VERSION);
    const std::string name = opts.tls_server_name.empty() ? opts.host : opts.tls_server_name;
    if (opts.tls_verify) {
      io.ssl.set_verify_mode(asio::ssl::verify_peer);
      if (opts.tls_ca_file.empty()) {
        io.ssl.set_default_verify_paths(ec);
      } else {
        io.ssl.load_verify_file(opts.tls_ca_file, ec);
      }
      if (ec) {
        return detail::io_error("load trusted certificates", ec)
            .context("connect to ZOLT broker {} over TLS", where);
      }
    } else {
      io.ssl.set_verify_mode(asio::ssl::verify_none);
    }
    // SSL_new copies the context's settings, so the minimum version, verify mode and trusted
    // certificates have to be set before this point.
    io.tls.reset(SSL_new(io.ssl.native_handle()));
    if (!io.tls || SSL_set_fd(io.tls.get(), io.socket.native_handle()) != 1) {
      return Error("cannot create the TLS session").context("connect to ZOLT broker {}", where);
    }
    // Read-ahead takes as much ciphertext as the socket has in one read instead of one read for
    // each record's header and one for its body.
    SSL_set_read_ahead(io.tls.get(), 1);
    SSL_set_mode(io.tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // On a blocking descriptor the SSL calls would wait inside the library and never ask drive_tls
    // to wait, so the deadline would have no effect.
    io.socket.non_blocking(true, ec);
    if (ec) return detail::io_error("TLS set-up", ec).context("connect to ZOLT broker {}", where);
    asio::error_code not_an_address;
    asio::ip::make_address(name, not_an_address);
    if (opts.tls_verify) {
      const int named = not_an_address
                            ? SSL_set1_host(io.tls.get(), name.c_str())
                            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(io.tls.get()), name.c_str());
      if (named != 1) {
        return Error::format("cannot check the certificate for {}", name)
            .context("connect to ZOLT broker {}", where);
      }
    }
    // The server name extension carries host names only, so nothing is sent for a literal address.
    if (not_an_address) SSL_set_tlsext_host_name(io.tls.get(), name.c_str());
    if (!io.drive_tls([&] { return SSL_connect(io.tls.get()); }, deadline, ec)) {
      return Error("timed out").context("TLS handshake with ZOLT broker {}", where);
    }
    if (ec) return detail::io_error("TLS handshake", ec).context("connect to ZOLT broker {}", where);
  }
  io.open = true;
  return client;
}

// Does nothing on a second call or after release(), so the destructor leaves a handed-over
// descriptor alone. Records still queued are not flushed, and no TLS close notification is sent.
void ZoltClient::disconnect() {
  if (!io_ || !io_->open) return;
  io_->open = false;
  asio::error_code ignored;
  io_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  io_->socket.close(ignored);
}

// Moves the whole state of the connection to the caller: descriptor, TLS session, stream cipher,
// undecoded bytes and records set aside. Queued records are flushed first, since they have no
// place in the result. After success this client counts as closed.
Result<ReleasedConnection> ZoltClient::release() {
  if (!io_ || !io_->open) return Error("connection is closed").context("release ZOLT connection");
  ZOLT_TRY_STATUS(flush().context("release ZOLT connection"));
  // What an unfinished write left in the session's own buffer would never be sent, or be sent
  // out of order.
  if (io_->tls_write_unfinished) {
    return Error("a write to the TLS session did not finish").context("release ZOLT connection");
  }
  asio::error_code ec;
  // Gives up the descriptor without closing it; from here the caller has to close it.
  const int fd = io_->socket.release(ec);
  if (ec) return detail::io_error("release socket", ec).context("release ZOLT connection");
  io_->open = false;
  ReleasedConnection out;
  out.fd = fd;
  out.tls = std::move(io_->tls);
  out.stream_cipher = std::move(stream_cipher_);
  // A moved-from optional still holds a value, so without the reset keys_installed() would stay
  // true.
  stream_cipher_.reset();
  // Only what has not been decoded goes along: with 300 bytes buffered and inbound_start_ at 200,
  // the last 100.
  out.inbound = inbound_.substr(inbound_start_);
  inbound_.clear();
  inbound_start_ = 0;
  out.kept = std::move(kept_);
  kept_.clear();
  return out;
}

std::uint16_t ZoltClient::local_port() const {
  asio::error_code ec;
  auto endpoint = io_->socket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

bool ZoltClient::keys_installed() const { return stream_cipher_.has_value(); }

// Hands the cipher over once; a second call returns nothing, thanks to the reset after the move.
std::optional<protocol::RecordCipher> ZoltClient::take_datagram_cipher() {
  std::optional<protocol::RecordCipher> out = std::move(datagram_cipher_);
  datagram_cipher_.reset();
  return out;
}

std::string ZoltClient::next_request_id() { return fmt::format("c{}", ++request_counter_); }

Status ZoltClient::encode_into_outgoing(RecordType type, Json header, std::string_view payload,
                                        bool seal) {
  // Asking for a seal has no effect until a stream cipher is installed, so the same send() serves
  // before and after the keys are in place.
  protocol::RecordCipher* cipher = seal && stream_cipher_ ? &*stream_cipher_ : nullptr;
  auto bytes = protocol::encode_record(protocol::kStreamMagic, type, std::move(header), payload,
                                       cipher, options_.max_header_bytes,
                                       options_.max_payload_bytes);
  // A record that fails to encode adds nothing to outgoing_, so those queued earlier are still
  // sent by the next flush.
  if (!bytes) {
    return protocol_error(bytes.error(), "encode record")
        .context("send {}", protocol::record_type_name(type));
  }
  outgoing_.append(bytes.value());
  return {};
}

// Writes nothing by itself: the record leaves with the next send or flush, or when read_record has
// to wait for the socket.
Status ZoltClient::queue(RecordType type, Json header, std::string_view payload) {
  return encode_into_outgoing(type, std::move(header), payload, true);
}

Status ZoltClient::send(RecordType type, Json header, std::string_view payload) {
  ZOLT_TRY_STATUS(encode_into_outgoing(type, std::move(header), payload, true));
  return flush();
}

// Skips the cipher even when keys are installed, but shares the buffer, so records queued earlier
// still go out first.
Status ZoltClient::send_plain(RecordType type, Json header, std::string_view payload) {
  ZOLT_TRY_STATUS(encode_into_outgoing(type, std::move(header), payload, false));
  return flush();
}

// The bytes get no framing or sealing, so a test can send a malformed record or only part of one.
Status ZoltClient::send_raw(std::string_view bytes) {
  outgoing_.append(bytes);
  return flush();
}

Status ZoltClient::flush() {
  if (outgoing_.empty()) return {};
  if (!io_->open) return Error("connection is closed").context("write to ZOLT broker");
  asio::error_code ec;
  std::size_t written = 0;
  const bool finished = io_->write_all(outgoing_, Clock::now() + options_.timeout, written, ec);
  bytes_sent_ += written;
  // Dropped even when the write failed: part of it may already be on the wire, and sending it
  // again from the start would repeat those bytes in the stream.
  outgoing_.clear();
  if (!finished) return Error("timed out").context("write to ZOLT broker");
  if (ec) {
    if (detail::is_peer_closed(ec)) io_->peer_closed = true;
    return detail::io_error("write", ec).context("write to ZOLT broker");
  }
  return {};
}

// Tries the buffer first and touches the socket only when no complete record is there, so several
// records that arrived in one read are returned by successive calls without further I/O.
Result<protocol::Record> ZoltClient::read_record(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string_view available =
        std::string_view(inbound_).substr(inbound_start_);
    if (available.size() >= protocol::kPrefixSize) {
      // The length covers the whole record, prefix included: if it is 120 and 70 bytes are
      // buffered, the loop reads on. A prefix that breaks the limits fails here, before its body
      // is waited for.
      auto length = protocol::check_stream_prefix(available.substr(0, protocol::kPrefixSize),
                                                  options_.max_header_bytes,
                                                  options_.max_payload_bytes);
      if (!length) return protocol_error(length.error(), "decode record from the broker");
      if (available.size() >= length.value()) {
        auto record = protocol::decode_record(
            protocol::kStreamMagic, available.substr(0, length.value()),
            stream_cipher_ ? &*stream_cipher_ : nullptr, options_.max_header_bytes,
            options_.max_payload_bytes);
        // Advances before the result is checked, so after a record that fails to decode the next
        // call starts at the one behind it.
        inbound_start_ += length.value();
        if (!record) return protocol_error(record.error(), "decode record from the broker");
        return std::move(record).value();
      }
    }
    // Checked after the buffer, so complete records win over the close; an incomplete one at the
    // end is never returned.
    if (io_->peer_closed) return Error("connection closed by the broker");
    if (!io_->open) return Error("connection is closed").context("read from ZOLT broker");
    // Queued records (acknowledgements) go out only when we must wait, so that a burst of
    // deliveries is acknowledged in one write.
    ZOLT_TRY_STATUS(flush());
    // Keep unread bytes at the front so the buffer does not grow with the stream.
    if (inbound_start_ > 0) {
      inbound_.erase(0, inbound_start_);
      inbound_start_ = 0;
    }
    const std::size_t old_size = inbound_.size();
    inbound_.resize(old_size + kReadChunk);
    asio::error_code ec;
    std::size_t got = 0;
    const bool finished =
        io_->read_some(asio::buffer(inbound_.data() + old_size, kReadChunk), deadline, got, ec);
    // Cuts the buffer back to what arrived, on errors and timeouts too; otherwise the zero bytes
    // added by the resize would be decoded as input.
    inbound_.resize(old_size + got);
    if (!finished || ec == asio::error::operation_aborted) {
      // Data can arrive just as the wait is cancelled. It is kept and the loop looks once more,
      // since it may complete a record.
      if (got > 0) continue;
      return Error::format("timed out after {} ms waiting for a record", timeout.count() / 1000.0);
    }
    if (ec) {
      if (detail::is_peer_closed(ec)) {
        io_->peer_closed = true;
        continue;  // records completed before the close are still delivered
      }
      return detail::io_error("read", ec).context("read from ZOLT broker");
    }
  }
}

// Records set aside by await_answer come first, in arrival order, so waiting for an answer does
// not lose what came before it.
Result<protocol::Record> ZoltClient::receive(std::optional<Timeout> timeout) {
  if (!kept_.empty()) {
    protocol::Record r = std::move(kept_.front());
    kept_.pop_front();
    return r;
  }
  return read_record(timeout.value_or(options_.timeout));
}

Result<protocol::Record> ZoltClient::expect(RecordType type, std::optional<Timeout> timeout) {
  // The record is consumed even when its type is wrong; it is not put back for a later receive.
  ZOLT_TRY(protocol::Record record, receive(timeout));
  if (record.record_type != type) {
    return Error::format("expected {} but received {} {}", protocol::record_type_name(type),
                         protocol::record_type_name(record.record_type), record.header.dump());
  }
  return record;
}

// Any record that arrives first, including one set aside earlier, counts as a failure.
Status ZoltClient::expect_closed(std::optional<Timeout> timeout) {
  auto record = receive(timeout);
  if (record) {
    return Error::format("expected the connection to close but received {} {}",
                         protocol::record_type_name(record->record_type), record->header.dump());
  }
  // receive() also fails on a timeout or a bad record, so the flag is what shows that the broker
  // really closed.
  if (io_->peer_closed) return {};
  return std::move(record).error().context("wait for the broker to close the connection");
}

// Reads with read_record and not receive(), which would hand back the records this loop has just
// set aside. An answer already in kept_ is therefore not found here. Type b gives a second
// acceptable answer, and the request id must match for either.
Result<protocol::Record> ZoltClient::await_answer(const std::string& request_id, RecordType a,
                                                  RecordType b, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed for each record, so unrelated traffic cannot extend the wait. It is held at zero
    // once the deadline has passed, which still lets a record already buffered be returned.
    const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    ZOLT_TRY(protocol::Record record, read_record(std::max(left, Timeout(0))).context(
                                          "wait for {} to request {}",
                                          protocol::record_type_name(a), request_id));
    if ((record.record_type == a || record.record_type == b) &&
        protocol::header_request_id(record.header) == request_id) {
      return record;
    }
    // The limit counts records, not bytes, and includes those kept by earlier calls; the record
    // just read is dropped when it is reached.
    if (kept_.size() >= kMaxKeptRecords) {
      return Error::format("more than {} unread records while waiting for {}", kMaxKeptRecords,
                           protocol::record_type_name(a));
    }
    kept_.push_back(std::move(record));
  }
}

}  // namespace zolt::test
