// The socket of a management connection: a reader with an 8192-byte buffer that serves the login
// line and every later frame (bytes after the line are frame bytes), and whole writes. Every wait
// for the peer races a deadline.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "management/cipher.h"

namespace zolt::management {

using Deadline = std::chrono::steady_clock::time_point;

class ManagementStream {
 public:
  explicit ManagementStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // The bytes up to and including the first line feed, or up to the end of the stream. Errors:
  // "management authentication request too large" once more than `limit` bytes came without a
  // line feed among the first `limit`; "management authentication timeout"; the socket's error.
  asio::awaitable<Result<std::string>> read_line(std::size_t limit, Deadline deadline);
  // Fills `out` unless the stream ends first; returns how many bytes were read. `timeout_message`
  // is the error when the deadline passes first.
  asio::awaitable<Result<std::size_t>> read_exact(std::span<std::uint8_t> out, Deadline deadline,
                                                  std::string timeout_message);
  // Writes all of `bytes`: "management write timeout" when the peer does not take them in time.
  asio::awaitable<Status> write_all(std::string bytes, Deadline deadline);

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Reads more into the empty buffer; 0 at the end of the stream, and at once ever after.
  asio::awaitable<Result<std::size_t>> fill(Deadline deadline, const std::string& timeout_message);

  asio::ip::tcp::socket socket_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;  // the peer has ended its sending side
};

// One frame from the peer, or none at the end of the stream before the length was complete.
// Errors: "management frame exceeds configured limit" (length above `max_request_bytes` + 24,
// before any body byte is read), "early eof", "management request timeout" (the whole frame
// within `timeout`), the cipher's and the JSON parser's errors, the socket's error.
asio::awaitable<Result<std::optional<Json>>> read_management_frame(
    ManagementStream& stream, ManagementCipher& cipher, std::size_t max_request_bytes,
    std::chrono::steady_clock::duration timeout);
// Seals `value` and writes the frame within `timeout`.
asio::awaitable<Status> write_management_frame(ManagementStream& stream, ManagementCipher& cipher,
                                               Json value,
                                               std::chrono::steady_clock::duration timeout);

// `seconds` as a steady-clock duration, saturating instead of overflowing.
std::chrono::steady_clock::duration seconds_duration(std::uint64_t seconds);
// now + duration, saturating at the clock's last instant.
Deadline deadline_after(std::chrono::steady_clock::duration duration);

}  // namespace zolt::management
