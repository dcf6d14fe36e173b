/*
 * Drives one broker connection on an io_context after the blocking client has released it. open()
 * adopts the socket and start() works through what the client had already read; then read() and
 * on_read() take turns, with cut_records() slicing whole records from inbound_ for on_record().
 * Outgoing records gather in pending_, move through take_pending() to out_ and leave by flush() or
 * send_now(). Nothing here is locked, so after open() the calls must stay on the thread running
 * the context. The first failure stops both directions.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "zolt_bench/loop_connection.h"
#include "zolt_bench/payload.h"

namespace zolt::bench {

using protocol::RecordType;

namespace {

// Large reads are what keeps the per-delivery cost small: one system call for a few hundred
// records.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kInitialBuffer = 4 * kReadChunk;

Error protocol_error(const protocol::ProtocolError& e) {
  return e.to_error().context("decode record from the broker");
}

// The view points into the Json value, which must outlive it; records from the codec are therefore
// held in decoded_ while their fields are in use.
std::optional<std::string_view> string_member(const Json& h, const char* key) {
  if (!h.is_object()) return std::nullopt;
  auto it = h.find(key);
  if (it == h.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> unsigned_member(const Json& h, const char* key) {
  if (!h.is_object()) return std::nullopt;
  auto it = h.find(key);
  if (it == h.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The library may also hold a non-negative number as a signed integer, so both forms are
  // accepted.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Gives records parsed by the codec the same shape as scan_header() does; members missing or of
// another type stay empty.
HeaderFields fields_of(const Json& h) {
  HeaderFields f;
  f.seq = unsigned_member(h, "seq");
  f.topic_sequence = unsigned_member(h, "topicSequence");
  f.subscription_id = string_member(h, "subscriptionId");
  f.topic = string_member(h, "topic");
  f.code = string_member(h, "code");
  if (h.is_object()) {
    auto it = h.find("duplicate");
    f.duplicate = it != h.end() && it->is_boolean() && it->get<bool>();
  }
  return f;
}

}  // namespace

LoopConnection::LoopConnection(asio::io_context& ctx, test::ReleasedConnection released,
                               std::size_t max_header_bytes, std::size_t max_payload_bytes)
    : ctx_(ctx),
      socket_(ctx),
      fd_(released.fd),
      tls_session_(std::move(released.tls)),
      cipher_(std::move(released.stream_cipher)),
      kept_(std::move(released.kept)),
      max_header_bytes_(max_header_bytes),
      max_payload_bytes_(max_payload_bytes) {
  // Room for the bytes the client had read ahead plus at least one chunk: 250000 bytes left over
  // give 315536, a handful give 262144.
  inbound_.resize(std::max(kInitialBuffer, released.inbound.size() + kReadChunk));
  std::memcpy(inbound_.data(), released.inbound.data(), released.inbound.size());
  end_ = released.inbound.size();
}

Status LoopConnection::open() {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // Asio needs the address family to adopt a descriptor, and only the socket itself can tell it.
  // Until assign() succeeds the descriptor has no other owner here, so the error paths close it
  // themselves.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int e = errno;
    ::close(fd_);
    return Error(std::strerror(e)).context("adopt the connection's socket");
  }
  asio::error_code ec;
  socket_.assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd_, ec);
  if (ec) {
    ::close(fd_);
    return Error(ec.message()).context("adopt the connection's socket");
  }
  // For send_now(), which must never wait; the asynchronous operations do not depend on it.
  socket_.non_blocking(true, ec);
  // The socket object owns the descriptor by now and closes it when destroyed, so there is no
  // close here.
  if (ec) return Error(ec.message()).context("adopt the connection's socket");
  if (tls_session_) {
    ZOLT_TRY(auto layer, TlsLayer::adopt(std::move(tls_session_)));
    tls_.emplace(std::move(layer));
    tls_in_.resize(kReadChunk);
  }
  return {};
}

void LoopConnection::start() {
  // Leftover records have no read of their own, so they get the time of the start.
  read_ns_ = now_ns();
  // Records the client had already decoded come before the raw bytes in inbound_, which keeps the
  // broker's order. Each is moved into decoded_ first, because the fields and payload passed on
  // point into it.
  while (!kept_.empty() && !failed_) {
    decoded_ = std::move(kept_.front());
    kept_.pop_front();
    Incoming in{decoded_.record_type, fields_of(decoded_.header), decoded_.payload};
    if (!on_record(in)) break;
  }
  // Records the session read ahead would never be announced by the socket.
  if (!failed_ && tls_ && !take_plain()) return;
  if (!failed_) cut_records();
  if (failed_) return;
  on_batch();
  flush();
  if (wants_more()) read();
}

// Moves the unread bytes to the front and makes sure there is space behind them. This invalidates
// views into inbound_, so it must not run while a record cut from it is still in use.
void LoopConnection::make_room() {
  const std::size_t left = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(inbound_.data(), inbound_.data() + begin_, left);
    begin_ = 0;
    end_ = left;
  }
  // A record larger than the buffer grows it to hold the whole record and the next chunk.
  std::size_t need = kReadChunk;
  if (left >= protocol::kPrefixSize) {
    auto length = protocol::check_stream_prefix(std::string_view(inbound_.data(), protocol::kPrefixSize),
                                                max_header_bytes_, max_payload_bytes_);
    // With 100 bytes of a 200000-byte record present, need becomes 199900; for a 1000-byte record
    // it stays at 65536. A bad prefix is passed over here and reported by cut_records().
    if (length.ok() && length.value() > left) need = std::max(need, length.value() - left);
  }
  if (inbound_.size() - end_ < need) inbound_.resize(end_ + need);
}

void LoopConnection::read() {
  // Tells the write handler that a read is under way, so that it does not start a second one into
  // the same buffer.
  reading_now_ = true;
  if (tls_) {
    // Ciphertext goes to its own buffer; inbound_ holds only decrypted bytes.
    socket_.async_read_some(asio::buffer(tls_in_),
                            [this](const asio::error_code& ec, std::size_t n) { on_read(ec, n); });
    return;
  }
  make_room();
  socket_.async_read_some(asio::buffer(inbound_.data() + end_, inbound_.size() - end_),
                          [this](const asio::error_code& ec, std::size_t n) { on_read(ec, n); });
}

void LoopConnection::on_read(const asio::error_code& ec, std::size_t n) {
  reading_now_ = false;
  if (failed_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    fail(closed ? Error("connection closed by the broker")
                : Error(ec.message()).context("read from ZOLT broker"));
    return;
  }
  // One time for all records of this read, taken before decrypting and decoding so that their cost
  // stays out of the latency.
  read_ns_ = now_ns();
  if (tls_) {
    tls_->take_ciphertext(std::string_view(tls_in_.data(), n));
    if (!take_plain()) return;
  } else {
    end_ += n;
  }
  cut_records();
  if (failed_) return;
  // Runs once per read, after its records are handled, so that what they queued leaves in a single
  // write.
  on_batch();
  flush();
  if (failed_ || !wants_more()) return;
  // Acknowledgements the broker does not take in hold the reading back, so that a stalled peer
  // cannot grow the queue without bound.
  if (writing_now_ && queued_bytes() > 4 * kReadChunk) {
    // The write handler clears this and resumes reading once its write is done.
    read_paused_ = true;
    return;
  }
  read();
}

// Reads until the session has nothing more to give, since one chunk of ciphertext can hold several
// TLS records. Room is made each round because the last one may have filled the buffer.
bool LoopConnection::take_plain() {
  for (;;) {
    make_room();
    auto got = tls_->read_plain(std::span(inbound_.data() + end_, inbound_.size() - end_));
    if (!got) {
      fail(std::move(got).error());
      return false;
    }
    if (*got == 0) return true;
    end_ += *got;
  }
}

void LoopConnection::cut_records() {
  while (end_ - begin_ >= protocol::kPrefixSize) {
    const std::string_view available(inbound_.data() + begin_, end_ - begin_);
    auto length = protocol::check_stream_prefix(available.substr(0, protocol::kPrefixSize),
                                                max_header_bytes_, max_payload_bytes_);
    if (!length) {
      fail(protocol_error(length.error()));
      return;
    }
    // An incomplete record stays in place until a later read completes it.
    if (available.size() < length.value()) return;
    Incoming in;
    const bool opened = open_record(available.substr(0, length.value()), in);
    // Advancing only moves an index, so the views in the record stay valid for on_record().
    begin_ += length.value();
    if (!opened || !on_record(in)) return;
  }
}

bool LoopConnection::open_record(std::string_view bytes, Incoming& out) {
  const std::size_t h = protocol::prefix_header_length(bytes);
  // Byte 3 of the prefix holds the type code, and a 1 in byte 4 marks a sealed record.
  const bool sealed = bytes[4] == 1;
  const auto type = protocol::record_type_from_code(static_cast<std::uint8_t>(bytes[3]));
  const auto fields = scan_header(bytes.substr(protocol::kPrefixSize, h));
  // The fast path takes what it understands; everything else goes to the codec, which decides.
  if (bytes[0] != protocol::kStreamMagic[0] || bytes[1] != protocol::kStreamMagic[1] || !type ||
      !fields || (sealed && (!cipher_ || !fields->seq))) {
    return open_by_codec(bytes, out);
  }
  out.type = *type;
  out.fields = *fields;
  // The payload is what remains after prefix, header and, if sealed, the tag at the end.
  const std::size_t p = bytes.size() - protocol::kPrefixSize - h - (sealed ? protocol::kTagSize : 0);
  const std::string_view body = bytes.substr(protocol::kPrefixSize + h, p);
  if (!sealed) {
    out.payload = body;
    return true;
  }
  // Hands the cipher the sequence number in a small reused object, which spares a full parse of
  // the header.
  seq_header_["seq"] = *fields->seq;
  auto plain = cipher_->open_record(bytes.substr(0, protocol::kPrefixSize),
                                    bytes.substr(protocol::kPrefixSize, h), seq_header_, body,
                                    bytes.substr(protocol::kPrefixSize + h + p));
  if (!plain) {
    fail(protocol_error(plain.error()));
    return false;
  }
  // The decrypted bytes need an owner, as the payload is only a view; they last until the next
  // sealed record replaces them.
  opened_payload_ = std::move(plain).value();
  out.payload = opened_payload_;
  return true;
}

// The fast path falls back before it has used the cipher, so the record is opened only once, here.
bool LoopConnection::open_by_codec(std::string_view bytes, Incoming& out) {
  auto record = protocol::decode_record(protocol::kStreamMagic, bytes, cipher_ ? &*cipher_ : nullptr,
                                        max_header_bytes_, max_payload_bytes_);
  if (!record) {
    fail(protocol_error(record.error()));
    return false;
  }
  decoded_ = std::move(record).value();
  out.type = decoded_.record_type;
  out.fields = fields_of(decoded_.header);
  out.payload = decoded_.payload;
  return true;
}

// Only adds to pending_; nothing is sent until flush() or send_now(). A record that fails to
// encode leaves pending_ as it was.
Status LoopConnection::queue_record(RecordType type, Json header, std::string_view payload) {
  auto encoded = protocol::encode_record_into(encoded_, protocol::kStreamMagic, type, std::move(header),
                                              payload, cipher_ ? &*cipher_ : nullptr,
                                              max_header_bytes_, max_payload_bytes_);
  if (!encoded) {
    return encoded.error().to_error().context("encode record").context("send {}",
                                                                     protocol::record_type_name(type));
  }
  pending_.append(encoded_);
  return {};
}

bool LoopConnection::take_pending() {
  if (tls_) {
    // Also what the session has to send of its own accord, with no records queued.
    auto sealed = tls_->seal(pending_, out_);
    pending_.clear();
    if (!sealed) {
      fail(std::move(sealed).error());
      return false;
    }
  } else if (out_.empty()) {
    // Swapping avoids a copy and keeps both buffers' memory in use.
    std::swap(out_, pending_);
  } else {
    // Bytes a partial send_now() left in out_ must go first, so the new ones are added behind
    // them.
    out_.append(pending_);
    pending_.clear();
  }
  return true;
}

// Keeps at most one write under way, because two overlapping async_write calls could mix their
// bytes. Records queued meanwhile wait in pending_.
void LoopConnection::flush() {
  if (writing_now_ || failed_ || !take_pending() || out_.empty()) return;
  // The bytes must stay untouched until the write completes, so they move to a buffer nothing else
  // appends to.
  std::swap(out_, writing_);
  out_.clear();
  writing_now_ = true;
  asio::async_write(socket_, asio::buffer(writing_), [this](const asio::error_code& ec, std::size_t) {
    writing_now_ = false;
    writing_.clear();
    if (failed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      fail(Error(ec.message()).context("write to ZOLT broker"));
      return;
    }
    // Sends what was queued during the write; the chain ends when nothing is left.
    flush();
    if (read_paused_ && !reading_now_) {
      read_paused_ = false;
      if (wants_more()) read();
    }
  });
}

// Makes one attempt without waiting, and leaves everything to the running write if there is one.
void LoopConnection::send_now() {
  if (writing_now_ || failed_ || !take_pending() || out_.empty()) return;
  asio::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
  // A full socket buffer is no failure: the bytes stay in out_ for the next call.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return;
  if (ec) {
    fail(Error(ec.message()).context("write to ZOLT broker"));
    return;
  }
  // If 600 of 1000 bytes were taken, the other 400 stay at the front for the next send.
  out_.erase(0, n);
}

void LoopConnection::fail(Error error) {
  // Only the first error is reported. The flag is set before on_failure() runs, so a flush or
  // another failure from inside it returns at once.
  if (failed_) return;
  failed_ = true;
  on_failure(std::move(error));
}

}  // namespace zolt::bench
