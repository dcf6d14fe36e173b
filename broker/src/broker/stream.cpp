#include "broker/stream.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <limits>
#include <utility>

namespace zolt::broker {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)),
        direct_(std::make_shared<DirectSocket>(socket_.native_handle())) {
    // Lets read_some read without waiting; the asynchronous operations do not depend on it.
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    nonblocking_ = !ec;
  }
  ~TcpStream() override { direct_->close(); }
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    // A read that did not fill its buffer has almost surely emptied the socket, and a read tried
    // at once would only fail with "would block" before waiting: wait for data first, one
    // system call fewer per read.
    if (drained_) {
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
      if (ec) co_return std::tuple<asio::error_code, std::size_t>{ec, 0};
      // The data is there: read it here rather than in an operation whose completion is posted,
      // which costs the event loop another look at its descriptors before the records are
      // handled. Only after a wait, which let the loop run its other handlers.
      if (nonblocking_) {
        asio::error_code read_ec;
        const std::size_t n = socket_.read_some(buffer, read_ec);
        if (read_ec != asio::error::would_block && read_ec != asio::error::try_again) {
          drained_ = !read_ec && n < buffer.size();
          co_return std::tuple<asio::error_code, std::size_t>{read_ec, n};
        }
      }
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer, kTuple);
    drained_ = !ec && n < buffer.size();
    co_return std::tuple<asio::error_code, std::size_t>{ec, n};
  }
  asio::awaitable<std::tuple<asio::error_code, std::size_t>> write_all(
      asio::const_buffer buffer) override {
    co_return co_await asio::async_write(socket_, buffer, kTuple);
  }
  void close() override {
    direct_->close();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  std::shared_ptr<DirectSocket> direct_socket() override { return direct_; }

 private:
  asio::ip::tcp::socket socket_;
  const std::shared_ptr<DirectSocket> direct_;
  bool drained_ = false;
  bool nonblocking_ = false;
};

}  // namespace

std::size_t DirectSocket::send_now(std::string_view buffer) {
  std::lock_guard lock(mutex_);
  if (descriptor_ < 0) return 0;
  for (;;) {
    const ssize_t n =
        ::send(descriptor_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

void DirectSocket::close() {
  std::lock_guard lock(mutex_);
  descriptor_ = -1;
}

std::chrono::steady_clock::duration seconds_duration(std::uint64_t seconds) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(D::max()).count() / 2;
  if (seconds > static_cast<std::uint64_t>(max_seconds)) return std::chrono::seconds(max_seconds);
  return std::chrono::seconds(seconds);
}

Watchdog::~Watchdog() {
  state_->stream = nullptr;
  ++state_->wait_id;
  if (state_->running) state_->timer.cancel();
}

void Watchdog::arm(ByteStream& stream, std::chrono::steady_clock::duration timeout) {
  state_->fired = false;
  state_->stream = &stream;
  state_->deadline = std::chrono::steady_clock::now() + timeout;
  // A pending wait that ends no later than the new deadline is kept and extended when it ends.
  if (state_->running && state_->timer.expiry() <= state_->deadline) return;
  wait(state_);
}

void Watchdog::wait(const std::shared_ptr<State>& state) {
  state->running = true;
  const std::uint64_t id = ++state->wait_id;
  // Setting the expiry cancels a pending wait, whose handler then finds itself superseded.
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state, id](asio::error_code ec) {
    if (id != state->wait_id) return;
    state->running = false;
    if (ec || !state->stream) return;
    if (std::chrono::steady_clock::now() < state->deadline) {
      wait(state);  // re-armed since this wait began
      return;
    }
    state->fired = true;
    std::exchange(state->stream, nullptr)->close();
  });
}

std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace zolt::broker
