// A TLS 1.3 server stream driven by hand over a plain socket.
//
// OpenSSL reads and writes ciphertext through a BIO of our own that only moves bytes between two
// buffers of this stream, and the stream does the socket's I/O itself: one read system call takes
// up to 64 KiB of ciphertext, every TLS record of it is opened before the caller sees the
// plaintext, and one write hands the writer's whole batch to SSL_write_ex (records of up to
// 16 KiB) and sends all of its ciphertext with one system call. OpenSSL keeps its record buffers
// between records (no SSL_MODE_RELEASE_BUFFERS), so a busy connection allocates nothing per record.
//
// The reader and the writer are coroutines on the connection's executor and touch the SSL object
// only between suspensions. Output OpenSSL makes while reading (a KeyUpdate answer, an alert)
// joins the same outgoing buffer as the writer's records; one flush at a time sends it, the
// other side waits for that flush, so ciphertext never interleaves.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "broker/stream.h"

namespace zolt::broker {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using IoResult = std::tuple<asio::error_code, std::size_t>;

// One read takes at least a whole TLS record (16 KiB of plaintext and its overhead) and at most
// what the caller can take in, up to 64 KiB.
constexpr std::size_t kLeastCiphertextRead = 16 * 1024 + 512;
constexpr std::size_t kLargestCiphertextRead = 64 * 1024 + 512;
// Output made while reading (answers to the peer's post-handshake messages) is sent before the
// next read. While a flush is under way it waits in the outgoing buffer; past this much there,
// reading waits for the peer to take it, so a peer that sends and never reads cannot grow it.
// (The writer's own batch, up to 256 KiB and a record, may be there too.)
constexpr std::size_t kLargestPendingOutput = 1024 * 1024;
// Sent ciphertext buffers larger than this are given back once sent; a writer's batch (256 KiB and
// a record) stays below it, so a busy connection reuses its two buffers.
constexpr std::size_t kKeptOutputCapacity = 1024 * 1024;
// What TLS 1.3 adds to each record of up to 16 KiB: its header, content type and tag.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;
constexpr std::size_t kLargestRecordPlaintext = 16 * 1024;

// SSL_get_error reads the thread's error queue, which must be empty before each SSL call. It
// nearly always is already, and ERR_clear_error costs a pass over every slot of the queue, once
// per record read.
void clear_error_queue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

asio::error_code ssl_error_code(int ssl_error) {
  if (ssl_error == SSL_ERROR_SSL) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
  }
  ERR_clear_error();
  return asio::ssl::error::unexpected_result;
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
      : socket_(std::move(socket)), context_(std::move(context)), flushed_(socket_.get_executor()) {
    flushed_.expires_at(asio::steady_timer::time_point::max());
  }
  ~TlsStream() override = default;

  // An error for a context that cannot make a connection.
  asio::error_code init() {
    ERR_clear_error();
    ssl_.reset(SSL_new(context_->native_handle()));
    BIO* bio = ssl_ ? BIO_new(bio_method()) : nullptr;
    if (!bio) return ssl_error_code(SSL_ERROR_SSL);
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the SSL object
    SSL_set_accept_state(ssl_.get());
    // No read-ahead: with it OpenSSL moves what remains of its buffer to the front after every
    // record, which costs far more than the two small BIO reads per record it saves.
    return {};
  }

  asio::awaitable<asio::error_code> handshake() {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_.get());
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
        const asio::error_code failed = ssl_error_code(e);
        co_await flush();  // the alert that tells the peer why, when it still listens
        co_return failed;
      }
      // Each flight goes out whole; the last one (with the session tickets) before any record.
      if (auto ec = co_await flush()) co_return ec;
      if (r == 1) co_return asio::error_code{};
      if (auto ec = co_await read_ciphertext(kLeastCiphertextRead)) co_return ec;
    }
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    for (;;) {
      if (read_error_) co_return IoResult{std::exchange(read_error_, {}), 0};
      // Every record OpenSSL can open from what it holds, before the socket is asked for more.
      std::size_t total = 0;
      auto* out = static_cast<char*>(buffer.data());
      while (total < buffer.size()) {
        std::size_t n = 0;
        clear_error_queue();
        const int r = SSL_read_ex(ssl_.get(), out + total, buffer.size() - total, &n);
        if (r == 1) {
          total += n;
          continue;
        }
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ) break;
        // Later: the plaintext before it is handed over first.
        read_error_ = e == SSL_ERROR_ZERO_RETURN ? asio::error::eof : ssl_error_code(e);
        break;
      }
      if (total > 0) {
        // Output made by this read (an answer to a KeyUpdate) waits for the next read or write.
        co_return IoResult{asio::error_code{}, total};
      }
      if (read_error_) continue;
      if (!out_.empty() && !writing_) {
        if (auto ec = co_await flush()) co_return IoResult{ec, 0};
      }
      while (out_.size() > kLargestPendingOutput) {
        if (auto ec = co_await flush()) co_return IoResult{ec, 0};
      }
      if (auto ec = co_await read_ciphertext(buffer.size())) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{asio::error_code{}, 0};
    // Room for all of the ciphertext at once: appended record by record it would be moved as it
    // grows.
    out_.reserve(out_.size() + buffer.size() +
                 (buffer.size() / kLargestRecordPlaintext + 1) * kRecordOverhead);
    std::size_t written = 0;
    clear_error_queue();
    const int r = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &written);
    if (r != 1) co_return IoResult{ssl_error_code(SSL_get_error(ssl_.get(), r)), 0};
    if (auto ec = co_await flush()) co_return IoResult{ec, 0};
    co_return IoResult{asio::error_code{}, buffer.size()};
  }

  void close() override {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    flushed_.cancel();
  }

 private:
  // Sends what OpenSSL has written, and whatever it writes meanwhile, before returning; when a
  // flush is under way elsewhere, waits for it to end first.
  asio::awaitable<asio::error_code> flush() {
    while (!write_error_ && (writing_ || !out_.empty())) {
      if (writing_) {
        asio::error_code ignored;
        co_await flushed_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      writing_ = true;
      std::swap(out_, sending_);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), kTuple);
      writing_ = false;
      sending_.clear();
      if (sending_.capacity() > kKeptOutputCapacity) std::string().swap(sending_);
      if (ec) write_error_ = ec;
      flushed_.cancel();  // wakes every waiter; each checks again
    }
    co_return write_error_;
  }

  // One read of ciphertext into `in_`, of at least a TLS record and at most what the caller can
  // take (up to 64 KiB). An end of stream here has no close_notify before it: the stream was
  // truncated.
  asio::awaitable<asio::error_code> read_ciphertext(std::size_t wanted) {
    if (in_begin_ == in_end_) {
      in_begin_ = in_end_ = 0;
    } else if (in_begin_ > 0) {
      std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    const std::size_t size = std::clamp(wanted + 512, kLeastCiphertextRead, kLargestCiphertextRead);
    if (in_capacity_ < in_end_ + size || (in_end_ == 0 && in_capacity_ > 2 * size)) {
      // Not zeroed: every byte read is written first.
      auto grown = std::unique_ptr<char[]>(new char[in_end_ + size]);
      if (in_end_ > 0) std::memcpy(grown.get(), in_.get(), in_end_);
      in_ = std::move(grown);
      in_capacity_ = in_end_ + size;
    }
    // A read that did not fill its buffer has almost surely emptied the socket: wait for data
    // first, one system call fewer than a read that would only find nothing.
    if (drained_) {
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
      if (ec) co_return ec;
    }
    const std::size_t room = in_capacity_ - in_end_;
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(in_.get() + in_end_, room), kTuple);
    if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
    if (ec) co_return ec;
    drained_ = n < room;
    in_end_ += n;
    co_return asio::error_code{};
  }

  // The BIO's two directions.
  std::size_t take_ciphertext(char* data, std::size_t size) {
    const std::size_t n = std::min(size, in_end_ - in_begin_);
    if (n == 0) return 0;  // before the first read nothing is allocated
    std::memcpy(data, in_.get() + in_begin_, n);
    in_begin_ += n;
    return n;
  }
  void put_ciphertext(const char* data, std::size_t size) { out_.append(data, size); }

  static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    static_cast<TlsStream*>(BIO_get_data(bio))->put_ciphertext(data, size);
    *written = size;
    return 1;
  }
  static int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    *read = static_cast<TlsStream*>(BIO_get_data(bio))->take_ciphertext(data, size);
    if (*read > 0) return 1;
    BIO_set_retry_read(bio);  // none held: OpenSSL reports SSL_ERROR_WANT_READ
    return 0;
  }
  static long bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // written bytes are the stream's to send
      case BIO_CTRL_PENDING: {
        auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
        return static_cast<long>(self->in_end_ - self->in_begin_);
      }
      default:
        return 0;
    }
  }
  static BIO_METHOD* bio_method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zolt tls stream");
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      return m;
    }();
    return method;
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;  // outlives the SSL object made from it
  std::unique_ptr<SSL, SslDeleter> ssl_;
  // Ciphertext read and not yet taken by OpenSSL: in_[in_begin_, in_end_).
  std::unique_ptr<char[]> in_;
  std::size_t in_capacity_ = 0;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool drained_ = false;
  asio::error_code read_error_;  // reported by the next read, after the plaintext before it
  std::string out_;              // ciphertext OpenSSL wrote and nobody sends yet
  std::string sending_;          // ciphertext being sent now
  bool writing_ = false;         // a flush is sending `sending_`
  asio::error_code write_error_;
  asio::steady_timer flushed_;  // cancelled when a flush ends: waiters look again
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<ByteStream>>> accept_tls_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
    std::chrono::steady_clock::duration timeout) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(context));
  if (auto ec = stream->init()) co_return Error(ec.message());
  Watchdog watchdog(co_await asio::this_coro::executor);
  watchdog.arm(*stream, timeout);
  auto ec = co_await stream->handshake();
  watchdog.disarm();
  if (watchdog.fired()) co_return Error("handshake timed out");
  if (ec) co_return Error(ec.message());
  co_return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace zolt::broker
