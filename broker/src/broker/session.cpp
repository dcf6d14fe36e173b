// One client connection: registration, TLS, the read loop, the writer's end and the clean-up.
#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>

#include "broker/broker.h"
#include "broker/communication.h"
#include "broker/deferred_wake.h"
#include "broker/delivery.h"
#include "broker/handlers.h"
#include "broker/writer.h"
#include "common/event.h"

namespace zolt::broker {
namespace {

// A read asks for at least kChunk bytes and, while reads keep filling what they asked for, for up
// to kLargestRead: a burst of records arrives in a few reads, and the records of one read are
// all handled before this thread wakes their targets' writers (deferred_wake.h), so a burst
// wakes each target once rather than once per 4 KiB.
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kLargestRead = 64 * 1024;
// A read can hold a publisher's whole window. Handled to its end before anything leaves, every
// PubAck of it would wait for the last record, and the publisher would refill its window only
// then: client and broker would take turns instead of overlapping. After this many records what
// they gathered leaves, and the rest of the buffer follows. A window of 100 then moves in two
// halves: each send carries enough records that the system calls per message stay low.
constexpr std::size_t kRecordsPerSend = 50;

enum class ReadOutcome { kData, kEnd, kFailed };

using SteadyClock = std::chrono::steady_clock;

// Bytes read and not yet cut into records. Grown without zeroing (every byte is read in before it
// is looked at): a 64 KiB read costs no pass over its buffer beforehand.
class ReadBuffer {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Where `more` bytes after those held go; commit() then says how many came.
  char* prepare(std::size_t more) {
    if (size_ + more > capacity_) {
      const std::size_t grown = std::max(size_ + more, capacity_ + capacity_ / 2);
      auto data = std::unique_ptr<char[]>(new char[grown]);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = grown;
    }
    return data_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  void erase_front(std::size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Reader {
  ByteStream& stream;
  Watchdog& watchdog;
  SteadyClock::duration idle;
  // Until the session authenticates, all its reads end by this instant: a client that only says
  // Hello and pings cannot hold a place under the connection limit.
  std::optional<SteadyClock::time_point> auth_deadline;
  // The first bytes of the record now in the buffer arrived at this instant; the record must be
  // complete within one idle interval of it, so a trickle of bytes cannot keep it open either.
  std::optional<SteadyClock::time_point> record_started;
  SteadyClock::time_point last_read{};
  // Bytes read and not yet cut into records start at `start`; the records of one read are cut
  // without moving what follows them, and the rest moves to the front before the next read.
  ReadBuffer buffer;
  std::size_t start = 0;
  std::size_t read_size = kChunk;
  std::optional<Error> error;
  std::size_t handled_since_send = 0;
  // The session's own queue, whose wake-up goes after those of the deliveries (deferred_wake.h).
  const Wakeable* own = nullptr;

  std::size_t available() const { return buffer.size() - start; }
  std::string_view unread() const { return buffer.view().substr(start); }

  // One read, ended by the earliest of the idle time-out, the record's and the authentication's
  // deadline. All three are the same time-out to the peer and end the session with the same
  // error: a silent client meets them at about the same moment.
  asio::awaitable<ReadOutcome> read_once() {
    // Every complete record is handled: what they queue for other connections leaves before this
    // read waits, not after the wait is registered.
    send_gathered();
    if (start > 0) {
      buffer.erase_front(start);
      start = 0;
    }
    // A connection back to small reads gives back what a burst made it hold, so an idle one
    // keeps a few KiB.
    if (read_size == kChunk && buffer.size() == 0 && buffer.capacity() > 4 * kChunk)
      buffer.release();
    const std::size_t held = buffer.size();
    char* into = buffer.prepare(read_size);
    const auto now = SteadyClock::now();
    auto deadline = now + idle;
    if (record_started) deadline = std::min(deadline, *record_started + idle);
    if (auth_deadline) deadline = std::min(deadline, *auth_deadline);
    watchdog.arm(stream, deadline - now);
    auto [ec, n] = co_await stream.read_some(asio::buffer(into, read_size));
    watchdog.disarm();
    if (!ec) buffer.commit(n);
    if (watchdog.fired()) {
      error = Error("ZOLT idle timeout");
      co_return ReadOutcome::kFailed;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) co_return ReadOutcome::kEnd;
    if (ec) {
      error = Error(ec.message());
      co_return ReadOutcome::kFailed;
    }
    // Grow while reads come back full, shrink once they come back small.
    if (n == read_size)
      read_size = std::min(read_size * 2, kLargestRead);
    else if (n < read_size / 4)
      read_size = std::max(read_size / 2, kChunk);
    last_read = SteadyClock::now();
    if (held == 0) record_started = last_read;
    co_return ReadOutcome::kData;
  }

  void send_gathered() {
    handled_since_send = 0;
    deliver_gathered_now(own);
  }

  // Called once a record is handled: a long run of records sends what it gathered part-way.
  void handled_one() {
    if (++handled_since_send >= kRecordsPerSend) send_gathered();
  }

  // Takes `size` bytes of a complete record off the front; what is left started arriving with
  // the last read.
  void consume(std::size_t size) {
    start += size;
    if (start == buffer.size()) {
      buffer.clear();
      start = 0;
    }
    record_started = available() == 0 ? std::nullopt : std::optional(last_read);
  }
};

// Success at end of stream; otherwise the error that ended the loop.
asio::awaitable<Status> read_loop(StatePtr state, SessionPtr session, ByteStream& stream,
                                  SteadyClock::time_point started, AdmissionTicket ticket) {
  Watchdog watchdog(co_await asio::this_coro::executor);
  const auto idle = seconds_duration(state->config.limits.idle_timeout_seconds);
  Reader reader{stream, watchdog, idle, started + idle};
  reader.own = session->outbound.get();
  reader.buffer.prepare(kChunk);
  const auto& limits = state->record_limits;
  // However the loop ends, the MsgAcks it has handled are settled before the session's end takes
  // over what its workers still hold.
  MsgAckBatch acks;
  struct SettleAcks {
    MsgAckBatch& acks;
    BrokerState& state;
    Session& session;
    ~SettleAcks() { acks.settle(state, session); }
  } settle_on_exit{acks, *state, *session};
  // Once authenticated the bound is gone for good; a later policy refresh that removes the
  // principal leaves the session to its own rules.
  protocol::FlatRecord flat;  // reused by every flat record
  // The communication events of the records of one read are taken in together. The batch is the
  // thread's, not this coroutine's: it ends before every co_await.
  std::optional<events::EventBatch> events_batch;
  auto handled = [&] {
    reader.handled_one();
    if (reader.auth_deadline && principal_snapshot(*session)) {
      reader.auth_deadline.reset();
      ticket.release();
    }
  };
  for (;;) {
    if (reader.available() < protocol::kPrefixSize) acks.settle(*state, *session);
    while (reader.available() < protocol::kPrefixSize) {
      events_batch.reset();
      ReadOutcome r = co_await reader.read_once();
      if (r == ReadOutcome::kEnd) co_return Status{};
      if (r == ReadOutcome::kFailed) co_return std::move(*reader.error);
    }
    auto total = protocol::check_stream_prefix(reader.unread().substr(0, protocol::kPrefixSize),
                                               limits.max_header_bytes, limits.max_payload_bytes);
    if (!total.ok()) co_return total.error().to_error();
    if (reader.available() < total.value()) acks.settle(*state, *session);
    while (reader.available() < total.value()) {
      events_batch.reset();
      ReadOutcome r = co_await reader.read_once();
      if (r == ReadOutcome::kEnd) co_return Status{};
      if (r == ReadOutcome::kFailed) co_return std::move(*reader.error);
    }
    const std::string_view bytes = reader.unread().substr(0, total.value());
    // A Publish for every message and a MsgAck for every delivery: a flat one is handled in
    // place, its header read as views into the bytes (consumed only afterwards) instead of as a
    // JSON object.
    const auto type = static_cast<protocol::RecordType>(bytes[3]);
    if (type == protocol::RecordType::MsgAck || type == protocol::RecordType::Publish) {
      auto decoded = [&] {
        std::lock_guard lock(session->stream_cipher_mutex);
        return protocol::decode_flat_record(
            flat, protocol::kStreamMagic, bytes,
            session->stream_cipher ? &*session->stream_cipher : nullptr, limits.max_header_bytes,
            limits.max_payload_bytes);
      }();
      if (decoded) {
        if (!decoded->ok()) co_return decoded->error().to_error();
        if (communication_logged()) {
          if (!events_batch) events_batch.emplace();
          log_communication("received", "tcp", session->remote_addr.address(),
                            session->remote_addr.port(), *session, logged_header_of(flat.header),
                            flat.record_type, flat.encrypted, protocol::prefix_header_length(bytes),
                            flat.payload.size(), bytes.size());
        }
        if (type == protocol::RecordType::MsgAck) {
          ZOLT_CO_TRY_STATUS(handle_flat_msg_ack(*state, *session, flat, acks));
        } else {
          acks.settle(*state, *session);
          events_batch.reset();
          ZOLT_CO_TRY_STATUS(co_await handle_flat_publish(state, session, flat));
        }
        reader.consume(bytes.size());
        handled();
        continue;
      }
    }
    auto decoded = [&] {
      std::lock_guard lock(session->stream_cipher_mutex);
      return protocol::decode_record(protocol::kStreamMagic, bytes,
                                     session->stream_cipher ? &*session->stream_cipher : nullptr,
                                     limits.max_header_bytes, limits.max_payload_bytes);
    }();
    const std::size_t header_bytes = protocol::prefix_header_length(bytes);
    const std::size_t wire_bytes = bytes.size();
    reader.consume(wire_bytes);
    if (!decoded.ok()) co_return decoded.error().to_error();
    protocol::Record record = std::move(decoded).value();
    log_communication("received", "tcp", session->remote_addr.address(),
                      session->remote_addr.port(), *session, record.header, record.record_type,
                      record.encrypted, header_bytes, record.payload.size(), wire_bytes);
    if (record.record_type != protocol::RecordType::MsgAck) acks.settle(*state, *session);
    events_batch.reset();
    ZOLT_CO_TRY_STATUS(co_await handle_record(state, session, std::move(record), &acks));
    handled();
  }
}

using DoneSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Runs the clean-up of a registered session once, also when an exception ends its task; the
// queue is then aborted first, so that the writer ends too. A frame destroyed while suspended
// (the run time going away at shutdown) is left alone: its queue and timers are gone already.
class CleanUpGuard {
 public:
  CleanUpGuard(StatePtr state, SessionPtr session)
      : state_(std::move(state)), session_(std::move(session)) {}
  CleanUpGuard(const CleanUpGuard&) = delete;
  CleanUpGuard& operator=(const CleanUpGuard&) = delete;
  ~CleanUpGuard() {
    if (done_ || std::uncaught_exceptions() == 0) return;
    session_->outbound->abort();
    run();
  }
  void run() {
    if (done_) return;
    done_ = true;
    clean_up_session(state_, session_);
  }

 private:
  StatePtr state_;
  SessionPtr session_;
  bool done_ = false;
};

}  // namespace

void spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task, std::string what,
                  std::string connection_id) {
  asio::co_spawn(
      std::move(executor), std::move(task),
      [what = std::move(what), id = std::move(connection_id)](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ZOLT_WARN(kTarget, what, {"connection_id", id}, {"error", ex.what()});
        } catch (...) {
          ZOLT_WARN(kTarget, what, {"connection_id", id}, {"error", "unknown exception"});
        }
      });
}

void clean_up_session(const StatePtr& state_ptr, const SessionPtr& session) {
  BrokerState& state = *state_ptr;
  // C1: registry.
  {
    std::unique_lock lock(state.sessions_mutex);
    auto it = state.sessions.find(session->connection_id);
    if (it != state.sessions.end() && it->second == session) state.sessions.erase(it);
  }
  // C2: UDP association.
  {
    std::unique_lock token_lock(session->udp_token_mutex);
    if (session->udp_token) {
      std::unique_lock udp_lock(state.udp_mutex);
      state.udp_associations.erase(*session->udp_token);
    }
    session->udp_token.reset();
  }
  // C3, C4: resume entries of broadcast subscriptions; every subscription leaves the index.
  const auth::PrincipalPtr principal = principal_snapshot(*session);
  std::vector<std::string> groups;  // of its shared subscriptions, each one worker fewer
  {
    const auto expires_at =
        saturating_deadline(Clock::now(), state.config.limits.subscriber_resume_ttl_seconds);
    std::lock_guard lock(session->subscriptions_mutex);
    auto subscriptions = std::move(session->subscriptions);
    session->subscriptions.clear();
    for (auto& [id, sub] : subscriptions) {
      state.index.remove(*session, id, sub.filter);
      if (!sub.share_group.empty()) {
        groups.push_back(group_key(sub.share_group, sub.filter));
        const PendingLock pending_lock(state);
        state.drop_worker(groups.back());
        continue;
      }
      if (!principal) continue;
      std::string key = resume_key(*principal, delivery_key("", sub.worker_id), sub.filter);
      std::lock_guard resume_lock(state.resume_mutex);
      state.worker_resume[std::move(key)] = WorkerResumeEntry{std::move(sub.positions), expires_at};
    }
  }
  // C5: purge expired resume entries.
  {
    const auto now = Clock::now();
    std::lock_guard lock(state.resume_mutex);
    std::erase_if(state.worker_resume, [now](const auto& e) { return now >= e.second.expires_at; });
  }
  // C6: unsettled shared deliveries go to the group's other workers, or wait for one.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  release_lost_worker_deliveries(state_ptr, *session, groups);
  // With no worker left for the resume window, a group's deliveries, cursor and positions go.
  expire_idle_share_groups(state_ptr, session->executor);
  release_freed_memory_soon(state.blocking, session->executor);
  // C7.
  ZOLT_INFO(kTarget, "ZOLT client disconnected", {"connection_id", session->connection_id});
}

asio::awaitable<Status> run_client_session(StatePtr state, asio::ip::tcp::socket socket,
                                           asio::ip::tcp::endpoint remote, AdmissionTicket ticket) {
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto& limits = state->config.limits;
  auto queue = std::make_shared<Outbound>(executor, limits.max_outbound_queue_bytes);
  SessionPtr session = new_session_state(queue, remote);
  session->max_header_bytes = limits.max_header_bytes;
  session->executor = executor;

  // The check and the insertion under one hold of the lock: a burst of connections can never
  // pass the limit together.
  {
    std::unique_lock lock(state->sessions_mutex);
    if (state->sessions.size() >= limits.max_connections)
      co_return Error("connection limit reached");
    state->sessions[session->connection_id] = session;
  }
  CleanUpGuard clean_up(state, session);
  ZOLT_INFO(kTarget, "ZOLT client connected", {"connection_id", session->connection_id},
            {"remote", endpoint_text(remote)});

  // The writer already gathers what is queued into one write; Nagle's algorithm would only hold
  // a lone record back until the peer's delayed acknowledgement.
  asio::error_code nodelay_error;
  socket.set_option(asio::ip::tcp::no_delay(true), nodelay_error);

  const auto idle = seconds_duration(limits.idle_timeout_seconds);
  std::shared_ptr<ByteStream> stream;
  if (state->tls_acceptor) {
    // Bounded by the idle time-out, so a peer that never finishes the handshake cannot hold a
    // place under the connection limit.
    auto accepted = co_await accept_tls_stream(std::move(socket), state->tls_acceptor, idle);
    if (!accepted.ok()) {
      clean_up.run();
      co_return std::move(accepted).error().context("TLS accept");
    }
    stream = std::move(accepted).value();
  } else {
    stream = make_tcp_stream(std::move(socket));
  }

  auto writer_done = std::make_shared<DoneSignal>(executor, 1);
  asio::co_spawn(executor, run_session_writer(remote, queue, state, session, stream),
                 [writer_done, queue, id = session->connection_id](std::exception_ptr e, Status) {
                   // Once the writer is gone every later offer must fail at once, not fill a
                   // queue nobody drains.
                   queue->abort();
                   // The writer's own failures end only the writer; an exception is a fault and
                   // is logged so it is never lost.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       ZOLT_WARN(kTarget, "ZOLT session writer failed", {"connection_id", id},
                                 {"error", ex.what()});
                     } catch (...) {
                       ZOLT_WARN(kTarget, "ZOLT session writer failed", {"connection_id", id},
                                 {"error", "unknown exception"});
                     }
                   }
                   writer_done->try_send(asio::error_code{}, true);
                 });

  Status result = co_await read_loop(state, session, *stream, started, std::move(ticket));

  Watchdog drain(executor);
  if (result.ok()) {
    queue->abort();
    stream->close();
  } else {
    // Let the writer send what was queued before the end (an AuthError, say), but only for one
    // idle interval: a peer that stops reading cannot pin the session and its socket.
    queue->close();
    drain.arm(*stream, idle);
  }
  clean_up.run();
  asio::error_code ignored;
  co_await writer_done->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  drain.disarm();
  stream->close();
  co_return result;
}

asio::awaitable<void> run_tcp_connection(std::shared_ptr<BrokerState> state,
                                         asio::ip::tcp::socket socket,
                                         asio::ip::tcp::endpoint remote, AdmissionTicket ticket) {
  // The reader and the writer run on the socket's executor, which serialises them.
  auto executor = socket.get_executor();
  Status result{};
  try {
    result = co_await asio::co_spawn(
        executor, run_client_session(state, std::move(socket), remote, std::move(ticket)),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  if (!result.ok()) {
    ZOLT_WARN("zolt_broker", "ZOLT TCP session ended with error", {"remote", endpoint_text(remote)},
              {"error", result.error().message()});
  }
}

}  // namespace zolt::broker
