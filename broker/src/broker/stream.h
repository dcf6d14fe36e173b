// One client connection's byte stream, plain TCP or TLS, behind one interface so that the session
// reader and writer have a single body for both. All calls on the connection's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <tuple>

#include "common/error.h"

namespace asio::ssl {
class context;
}

namespace zolt::broker {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> write_all(
      asio::const_buffer buffer) = 0;
  // Closes the socket; every pending operation completes with an error.
  virtual void close() = 0;
};

std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket);
// Runs the server handshake, closing the socket when `timeout` passes first. The error is the
// handshake's own ("handshake timed out" for the deadline).
asio::awaitable<Result<std::unique_ptr<ByteStream>>> accept_tls_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
    std::chrono::steady_clock::duration timeout);

// Closes `stream` when the deadline passes unless disarmed first; the timer runs on the caller's
// strand, so it never races the stream's own operations.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor executor) : timer_(executor) {}
  ~Watchdog() { disarm(); }
  void arm(ByteStream& stream, std::chrono::steady_clock::duration timeout);
  void disarm();
  // True once the deadline closed the stream (reset by arm).
  bool fired() const { return state_->fired; }

 private:
  struct State {
    ByteStream* stream = nullptr;  // null while disarmed
    std::uint64_t generation = 0;
    bool fired = false;
  };
  asio::steady_timer timer_;
  // A handler already queued when the watchdog is disarmed finds a newer generation and does
  // nothing, so it can never touch a stream that is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::chrono::steady_clock::duration seconds_duration(std::uint64_t seconds);

}  // namespace zolt::broker
