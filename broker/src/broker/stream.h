// One client connection's byte stream, plain TCP or TLS, behind one interface so that the session
// reader and writer have a single body for both. All calls on the connection's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>

#include "common/error.h"

namespace asio::ssl {
class context;
}

namespace zolt::broker {

// A plain TCP socket as other threads may write to it: a send that never waits, made under a
// lock that the socket's close also takes, so a closed (and perhaps reused) descriptor is never
// written. The stream that owns the socket closes this first.
class DirectSocket {
 public:
  explicit DirectSocket(int descriptor) : descriptor_(descriptor) {}
  // What the socket takes of `buffer` at once: 0 when it is full, failed or closed (the
  // connection's writer then meets the failure itself). Any thread.
  std::size_t send_now(std::string_view buffer);
  void close();

 private:
  std::mutex mutex_;
  int descriptor_;  // guarded by mutex_; -1 once closed
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<std::tuple<asio::error_code, std::size_t>> write_all(
      asio::const_buffer buffer) = 0;
  // Closes the socket; every pending operation completes with an error.
  virtual void close() = 0;
  // Null unless other threads may write to the connection directly (plain TCP).
  virtual std::shared_ptr<DirectSocket> direct_socket() { return nullptr; }
};

std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket);
// Runs the server handshake, closing the socket when `timeout` passes first. The error is the
// handshake's own ("handshake timed out" for the deadline).
asio::awaitable<Result<std::unique_ptr<ByteStream>>> accept_tls_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
    std::chrono::steady_clock::duration timeout);

// Closes `stream` when the deadline passes unless disarmed first; the timer runs on the caller's
// executor, so it never races the stream's own operations.
//
// Arming only records the deadline: the one timer is set when none is running and, on expiry,
// sets itself again for a deadline that moved. A connection that reads constantly therefore costs
// no timer system call per read.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void arm(ByteStream& stream, std::chrono::steady_clock::duration timeout);
  void disarm() { state_->stream = nullptr; }
  // True once the deadline closed the stream (reset by arm).
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    ByteStream* stream = nullptr;  // null while disarmed
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t wait_id = 0;  // of the newest wait; older handlers do nothing
    bool running = false;       // the newest wait is pending
    bool fired = false;
  };
  static void wait(const std::shared_ptr<State>& state);
  // A handler still queued after the watchdog is gone finds the stream unset and does nothing, so
  // it can never touch a stream that is gone.
  std::shared_ptr<State> state_;
};

std::chrono::steady_clock::duration seconds_duration(std::uint64_t seconds);

}  // namespace zolt::broker
