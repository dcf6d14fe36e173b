/*
 * Moves login lines and sealed frames over a socket, each step bounded by a deadline. read_line
 * and read_exact both draw from one buffer that fill reloads, so bytes arriving behind the login
 * line are kept for the first frame. read_management_frame and write_management_frame add the
 * length prefix and the cipher on top. The buffer positions and the end flag are shared without
 * locking, so reads on one stream must follow one another.
 */
#include "management/stream.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <limits>
#include <vector>

namespace zolt::management {
namespace {

using namespace asio::experimental::awaitable_operators;
// Delivers errors as values instead of exceptions. The races below rely on it: the || operator
// waits for a first success, so a read that threw would leave it waiting for the timer.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Error socket_error(const std::error_code& ec) {
  return Error(ec.message());
}

}  // namespace

std::chrono::steady_clock::duration seconds_duration(std::uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  // The clock counts in finer ticks than seconds, so converting a very large number would
  // overflow; anything from this bound up becomes the longest duration instead.
  constexpr auto kMax = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (seconds >= kMax) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Deadline deadline_after(std::chrono::steady_clock::duration duration) {
  const auto now = std::chrono::steady_clock::now();
  // Compares by subtraction because now + duration could itself overflow; a huge timeout becomes a
  // deadline that is effectively never reached.
  if (duration > Deadline::max() - now) return Deadline::max();
  return now + duration;
}

// Discards whatever the buffer holds, so it may be called only once begin_ has reached end_. A
// result of 0 means the end of the stream, not an empty read.
asio::awaitable<Result<std::size_t>> ManagementStream::fill(Deadline deadline,
                                                            const std::string& timeout_message) {
  begin_ = 0;
  end_ = 0;
  // Once the end of the stream has been read, Asio's reactor holds the socket as drained and waits
  // for a readiness event that a closed peer never sends again: a second read would sit until its
  // deadline. The end is remembered instead.
  if (ended_) co_return std::size_t{0};
  asio::steady_timer timer(socket_.get_executor(), deadline);
  auto outcome =
      co_await (socket_.async_read_some(asio::buffer(buffer_), kTuple) || timer.async_wait(kTuple));
  // Index 1 means the timer finished first; the operator has then cancelled the pending read.
  if (outcome.index() == 1) co_return Error(timeout_message);
  auto [ec, n] = std::get<0>(outcome);
  if (ec == asio::error::eof) {
    ended_ = true;
    co_return std::size_t{0};
  }
  if (ec) co_return socket_error(ec);
  end_ = n;
  co_return n;
}

// The limit includes the line feed: with a limit of 8, seven characters and a feed pass, eight and
// a feed fail. If the stream ends first, the part read so far is returned, possibly empty and
// without a feed. One deadline covers all reads, so a slow sender cannot extend it byte by byte.
asio::awaitable<Result<std::string>> ManagementStream::read_line(std::size_t limit,
                                                                 Deadline deadline) {
  const std::string timeout = "management authentication timeout";
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      ZOLT_CO_TRY(std::size_t n, co_await fill(deadline, timeout));
      if (n == 0) break;
    }
    const auto* first = buffer_.data() + begin_;
    const auto* last = buffer_.data() + end_;
    const auto* feed = std::find(first, last, std::uint8_t{'\n'});
    const bool complete = feed != last;
    // Takes the feed with the line but nothing after it; later bytes stay buffered for the next
    // call.
    const auto* take_end = complete ? feed + 1 : last;
    line.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(take_end - first));
    begin_ += static_cast<std::size_t>(take_end - first);
    // Checked after every step, so at most one buffer beyond the limit is ever held.
    if (line.size() > limit) co_return Error("management authentication request too large");
    if (complete) break;
  }
  co_return line;
}

// A count below out.size() means the stream ended early, and the caller decides whether that is an
// error.
asio::awaitable<Result<std::size_t>> ManagementStream::read_exact(std::span<std::uint8_t> out,
                                                                  Deadline deadline,
                                                                  std::string timeout_message) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      ZOLT_CO_TRY(std::size_t n, co_await fill(deadline, timeout_message));
      if (n == 0) break;
    }
    const std::size_t take = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  co_return done;
}

// Taking bytes by value keeps them alive in the coroutine frame until the write ends, since
// asio::buffer only refers to them.
asio::awaitable<Status> ManagementStream::write_all(std::string bytes, Deadline deadline) {
  asio::steady_timer timer(socket_.get_executor(), deadline);
  auto outcome = co_await (asio::async_write(socket_, asio::buffer(bytes), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return Error("management write timeout");
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return socket_error(ec);
  if (n != bytes.size()) co_return Error("failed to write whole buffer");
  co_return Status{};
}

// An end of the stream before the length prefix is complete gives an empty optional; an end inside
// the body is an error.
asio::awaitable<Result<std::optional<Json>>> read_management_frame(
    ManagementStream& stream, ManagementCipher& cipher, std::size_t max_request_bytes,
    std::chrono::steady_clock::duration timeout) {
  // Set once for prefix and body together, so the time spent waiting for a request to begin counts
  // against the timeout too.
  const Deadline deadline = deadline_after(timeout);
  const std::string timeout_message = "management request timeout";
  std::array<std::uint8_t, kLengthSize> length_bytes{};
  ZOLT_CO_TRY(std::size_t got, co_await stream.read_exact(length_bytes, deadline, timeout_message));
  if (got < kLengthSize) co_return std::optional<Json>{};
  const std::uint64_t length = frame_length(length_bytes);
  // Must come before the allocation below, or a peer could make the broker reserve whatever size
  // it announces. The sum is formed in 64 bits.
  if (length > std::uint64_t{max_request_bytes} + kFrameOverhead)
    co_return Error("management frame exceeds configured limit");
  std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
  ZOLT_CO_TRY(std::size_t read, co_await stream.read_exact(body, deadline, timeout_message));
  if (read < body.size()) co_return Error("early eof");
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  ZOLT_CO_TRY(Json value, decode_management_frame_body(cipher, text));
  co_return std::optional<Json>(std::move(value));
}

// The deadline starts after encoding, so it covers the write alone, and a frame that fails to
// encode sends nothing.
asio::awaitable<Status> write_management_frame(ManagementStream& stream, ManagementCipher& cipher,
                                               Json value,
                                               std::chrono::steady_clock::duration timeout) {
  ZOLT_CO_TRY(std::string frame, encode_management_frame(cipher, value));
  co_return co_await stream.write_all(std::move(frame), deadline_after(timeout));
}

}  // namespace zolt::management
