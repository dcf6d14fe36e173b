#include "portal/connection.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#include "broker/communication.h"
#include "common/os_error.h"
#include "common/sign_in_throttle.h"
#include "portal/http.h"

namespace zolt::portal {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// After the answer, how long the peer may take to close, and how much it may still send, before
// the socket is closed regardless. Closing with unread bytes would reset the connection and could
// destroy the answer before the peer read it.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 64 * 1024;

// The outcome of `op`, or none when the timer's expiry came first (`op` is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> before(asio::steady_timer& deadline, asio::awaitable<T> op) {
  auto outcome = co_await (std::move(op) || deadline.async_wait(kTuple));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

bool peer_closed(const asio::error_code& ec) {
  // A TLS peer that closes without close_notify ends its stream like a plain one.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error io_error(const asio::error_code& ec) {
  return error_from_code(ec);
}

template <typename Stream>
asio::awaitable<Result<std::optional<PortalRequest>>> read_request(Stream& stream,
                                                                   asio::steady_timer& deadline) {
  RequestReader reader;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto read_op = stream.async_read_some(asio::buffer(chunk), kTuple);
    auto read = co_await before(deadline, std::move(read_op));
    if (!read) co_return Error("portal request timed out");
    const auto [ec, n] = *read;
    if (n > 0) {
      auto progress = reader.feed(std::string_view(chunk.data(), n));
      if (!progress.ok()) co_return std::move(progress).error();
      if (progress.value() == RequestReader::Progress::kComplete) co_return reader.take();
    }
    if (!ec) continue;
    if (!peer_closed(ec)) co_return io_error(ec);
    if (reader.in_body()) co_return Error("portal request body ended early");
    co_return std::optional<PortalRequest>();
  }
}

// Sends our end of the stream and waits, briefly, for the peer to close its own.
asio::awaitable<void> finish(tcp::socket& socket, asio::steady_timer& deadline) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, kReadChunk> discard;
  for (std::size_t drained = 0; drained < kMaxLingerBytes;) {
    auto read_op = socket.async_read_some(asio::buffer(discard), kTuple);
    auto read = co_await before(deadline, std::move(read_op));
    if (!read || std::get<0>(*read)) break;
    drained += std::get<1>(*read);
  }
}

asio::awaitable<void> finish(asio::ssl::stream<tcp::socket>& stream, asio::steady_timer& deadline) {
  auto shutdown_op = stream.async_shutdown(kTuple);
  co_await before(deadline, std::move(shutdown_op));
  co_await finish(stream.next_layer(), deadline);
}

template <typename Stream>
asio::awaitable<Status> exchange(Stream& stream, asio::steady_timer& deadline, PortalState state,
                                 bool is_tls, std::chrono::steady_clock::duration limit,
                                 const RequestHandler& handler, AdmissionTicket ticket) {
  auto read = co_await read_request(stream, deadline);
  if (!read.ok()) co_return std::move(read).error();
  if (!read.value()) co_return Status{};
  read.value()->is_tls = is_tls;
  asio::error_code unknown;
  if (const auto peer = stream.lowest_layer().remote_endpoint(unknown); !unknown) {
    read.value()->remote = broker::endpoint_text(peer);
    read.value()->remote_address = sign_in_address_key(peer.address());
  }
  auto request = std::make_shared<const PortalRequest>(std::move(*read.value()));

  PortalResponse response = co_await handler(std::move(state), std::move(request));
  // Counted until the answer is ready, not only until the request is in: a handler that waits
  // (a sign-in held back after failures) must keep its place, or waiting would be free to flood.
  ticket.release();
  std::string bytes = response_head(response);
  bytes += response.body;
  deadline.expires_after(limit);
  auto write_op = asio::async_write(stream, asio::buffer(bytes), kTuple);
  auto written = co_await before(deadline, std::move(write_op));
  if (!written) co_return Error("portal response timed out");
  if (const auto [ec, n] = *written; ec) co_return io_error(ec);

  deadline.expires_after(kLinger);
  co_await finish(stream, deadline);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> handle_portal_connection(tcp::socket socket, PortalState state,
                                                 std::shared_ptr<asio::ssl::context> tls,
                                                 std::chrono::steady_clock::duration limit,
                                                 RequestHandler handler, AdmissionTicket ticket) {
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(limit);
  if (!tls)
    co_return co_await exchange(socket, deadline, std::move(state), false, limit, handler,
                                std::move(ticket));

  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto handshake_op = stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  auto handshake = co_await before(deadline, std::move(handshake_op));
  if (!handshake) co_return Error("portal request timed out");
  if (const auto [ec] = *handshake; ec) co_return io_error(ec);
  co_return co_await exchange(stream, deadline, std::move(state), true, limit, handler,
                              std::move(ticket));
}

}  // namespace zolt::portal
