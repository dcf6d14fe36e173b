// The client's connection: TCP or TLS set-up, framing of the byte stream into records, sealing and
// opening with the session's stream cipher.
#include "support/zolt_client.h"

#include <openssl/ssl.h>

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

struct ZoltClient::Io {
  asio::io_context ctx;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  asio::ip::tcp::socket socket{ctx};
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  bool open = false;
  bool peer_closed = false;

  void cancel() {
    asio::error_code ignored;
    socket.cancel(ignored);
  }

  template <typename Buffers, typename Handler>
  void read_some(const Buffers& b, Handler&& h) {
    if (tls) {
      tls->async_read_some(b, std::forward<Handler>(h));
    } else {
      socket.async_read_some(b, std::forward<Handler>(h));
    }
  }
  template <typename Buffers, typename Handler>
  void write_all(const Buffers& b, Handler&& h) {
    if (tls) {
      asio::async_write(*tls, b, std::forward<Handler>(h));
    } else {
      asio::async_write(socket, b, std::forward<Handler>(h));
    }
  }
};

ZoltClient::ZoltClient(ClientOptions options)
    : options_(std::move(options)), io_(std::make_unique<Io>()) {}

ZoltClient::~ZoltClient() { disconnect(); }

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
    io.tls.emplace(io.socket, io.ssl);
    if (opts.tls_verify) io.tls->set_verify_callback(asio::ssl::host_name_verification(name));
    asio::error_code not_an_address;
    asio::ip::make_address(name, not_an_address);
    if (not_an_address) SSL_set_tlsext_host_name(io.tls->native_handle(), name.c_str());
    done = false;
    io.tls->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e) {
      ec = e;
      done = true;
    });
    if (!detail::run_until(io.ctx, done, deadline, [&] { io.cancel(); })) {
      return Error("timed out").context("TLS handshake with ZOLT broker {}", where);
    }
    if (ec) return detail::io_error("TLS handshake", ec).context("connect to ZOLT broker {}", where);
  }
  io.open = true;
  return client;
}

void ZoltClient::disconnect() {
  if (!io_ || !io_->open) return;
  io_->open = false;
  asio::error_code ignored;
  io_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  io_->socket.close(ignored);
}

Result<ReleasedConnection> ZoltClient::release() {
  if (!io_ || !io_->open) return Error("connection is closed").context("release ZOLT connection");
  if (io_->tls) return Error("a TLS stream cannot be handed over").context("release ZOLT connection");
  ZOLT_TRY_STATUS(flush().context("release ZOLT connection"));
  asio::error_code ec;
  const int fd = io_->socket.release(ec);
  if (ec) return detail::io_error("release socket", ec).context("release ZOLT connection");
  io_->open = false;
  ReleasedConnection out;
  out.fd = fd;
  out.stream_cipher = std::move(stream_cipher_);
  stream_cipher_.reset();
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

std::optional<protocol::RecordCipher> ZoltClient::take_datagram_cipher() {
  std::optional<protocol::RecordCipher> out = std::move(datagram_cipher_);
  datagram_cipher_.reset();
  return out;
}

std::string ZoltClient::next_request_id() { return fmt::format("c{}", ++request_counter_); }

Status ZoltClient::encode_into_outgoing(RecordType type, Json header, std::string_view payload,
                                        bool seal) {
  protocol::RecordCipher* cipher = seal && stream_cipher_ ? &*stream_cipher_ : nullptr;
  auto bytes = protocol::encode_record(protocol::kStreamMagic, type, std::move(header), payload,
                                       cipher, options_.max_header_bytes,
                                       options_.max_payload_bytes);
  if (!bytes) {
    return protocol_error(bytes.error(), "encode record")
        .context("send {}", protocol::record_type_name(type));
  }
  outgoing_.append(bytes.value());
  return {};
}

Status ZoltClient::queue(RecordType type, Json header, std::string_view payload) {
  return encode_into_outgoing(type, std::move(header), payload, true);
}

Status ZoltClient::send(RecordType type, Json header, std::string_view payload) {
  ZOLT_TRY_STATUS(encode_into_outgoing(type, std::move(header), payload, true));
  return flush();
}

Status ZoltClient::send_plain(RecordType type, Json header, std::string_view payload) {
  ZOLT_TRY_STATUS(encode_into_outgoing(type, std::move(header), payload, false));
  return flush();
}

Status ZoltClient::send_raw(std::string_view bytes) {
  outgoing_.append(bytes);
  return flush();
}

Status ZoltClient::flush() {
  if (outgoing_.empty()) return {};
  if (!io_->open) return Error("connection is closed").context("write to ZOLT broker");
  bool done = false;
  asio::error_code ec;
  io_->write_all(asio::buffer(outgoing_), [&](const asio::error_code& e, std::size_t n) {
    ec = e;
    bytes_sent_ += n;
    done = true;
  });
  const bool finished =
      detail::run_until(io_->ctx, done, Clock::now() + options_.timeout, [&] { io_->cancel(); });
  outgoing_.clear();
  if (!finished) return Error("timed out").context("write to ZOLT broker");
  if (ec) {
    if (detail::is_peer_closed(ec)) io_->peer_closed = true;
    return detail::io_error("write", ec).context("write to ZOLT broker");
  }
  return {};
}

Result<protocol::Record> ZoltClient::read_record(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string_view available =
        std::string_view(inbound_).substr(inbound_start_);
    if (available.size() >= protocol::kPrefixSize) {
      auto length = protocol::check_stream_prefix(available.substr(0, protocol::kPrefixSize),
                                                  options_.max_header_bytes,
                                                  options_.max_payload_bytes);
      if (!length) return protocol_error(length.error(), "decode record from the broker");
      if (available.size() >= length.value()) {
        auto record = protocol::decode_record(
            protocol::kStreamMagic, available.substr(0, length.value()),
            stream_cipher_ ? &*stream_cipher_ : nullptr, options_.max_header_bytes,
            options_.max_payload_bytes);
        inbound_start_ += length.value();
        if (!record) return protocol_error(record.error(), "decode record from the broker");
        return std::move(record).value();
      }
    }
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
    bool done = false;
    asio::error_code ec;
    std::size_t got = 0;
    io_->read_some(asio::buffer(inbound_.data() + old_size, kReadChunk),
                   [&](const asio::error_code& e, std::size_t n) {
                     ec = e;
                     got = n;
                     done = true;
                   });
    const bool finished = detail::run_until(io_->ctx, done, deadline, [&] { io_->cancel(); });
    inbound_.resize(old_size + got);
    if (!finished || ec == asio::error::operation_aborted) {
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

Result<protocol::Record> ZoltClient::receive(std::optional<Timeout> timeout) {
  if (!kept_.empty()) {
    protocol::Record r = std::move(kept_.front());
    kept_.pop_front();
    return r;
  }
  return read_record(timeout.value_or(options_.timeout));
}

Result<protocol::Record> ZoltClient::expect(RecordType type, std::optional<Timeout> timeout) {
  ZOLT_TRY(protocol::Record record, receive(timeout));
  if (record.record_type != type) {
    return Error::format("expected {} but received {} {}", protocol::record_type_name(type),
                         protocol::record_type_name(record.record_type), record.header.dump());
  }
  return record;
}

Status ZoltClient::expect_closed(std::optional<Timeout> timeout) {
  auto record = receive(timeout);
  if (record) {
    return Error::format("expected the connection to close but received {} {}",
                         protocol::record_type_name(record->record_type), record->header.dump());
  }
  if (io_->peer_closed) return {};
  return std::move(record).error().context("wait for the broker to close the connection");
}

Result<protocol::Record> ZoltClient::await_answer(const std::string& request_id, RecordType a,
                                                  RecordType b, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    ZOLT_TRY(protocol::Record record, read_record(std::max(left, Timeout(0))).context(
                                          "wait for {} to request {}",
                                          protocol::record_type_name(a), request_id));
    if ((record.record_type == a || record.record_type == b) &&
        protocol::header_request_id(record.header) == request_id) {
      return record;
    }
    if (kept_.size() >= kMaxKeptRecords) {
      return Error::format("more than {} unread records while waiting for {}", kMaxKeptRecords,
                           protocol::record_type_name(a));
    }
    kept_.push_back(std::move(record));
  }
}

}  // namespace zolt::test
