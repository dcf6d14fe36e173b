/*
 * Sends one publisher's messages and counts the broker's acknowledgements, all on the event loop.
 * begin() notes the start time, starts the idle check and calls fill(), which queues records until
 * the window is full, the message count is reached or the pace says wait. fill() runs again after
 * each batch of received records and when the pace timer fires. The last PubAck, an Error record,
 * the idle time-out and a connection failure all lead to end(), where the first to arrive decides
 * the outcome.
 */
#include <chrono>

#include "zolt_bench/loop_connection.h"
#include "zolt_bench/payload.h"

namespace zolt::bench {

using protocol::RecordType;

namespace {

// How often a publisher waiting for PubAcks looks at the idle time-out.
constexpr auto kIdleCheck = std::chrono::milliseconds(100);

// Reads ns as time since the steady clock's epoch, so it must come from that clock.
asio::steady_timer::time_point steady_at(std::uint64_t ns) {
  return asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::nanoseconds(ns)));
}

}  // namespace

LoopPublisher::LoopPublisher(asio::io_context& ctx, test::ReleasedConnection released,
                             const BenchOptions& o, PublisherState& state)
    : LoopConnection(ctx, std::move(released), state.client->options().max_header_bytes,
                     state.client->options().max_payload_bytes),
      o_(o),
      state_(state),
      pace_timer_(ctx),
      idle_timer_(ctx),
      period_ns_(o.rate > 0 ? 1e9 / o.rate : 0) {
  publish_options_.publisher_session_id = state.plan->publisher_session_id;
}

void LoopPublisher::begin() {
  // A connection that failed before the start has already set finished, so begin() then sends
  // nothing.
  if (begun_ || state_.finished.load()) return;
  begun_ = true;
  start_ns_ = now_ns();
  last_progress_ns_ = start_ns_;
  watch_idle();
  fill();
}

void LoopPublisher::fill() {
  if (!begun_ || failed() || state_.finished.load(std::memory_order_relaxed)) return;
  std::uint64_t now = now_ns();
  // With a window of 100, 250 sent and 150 acknowledged, the loop stops; one more PubAck lets
  // exactly one record out.
  while (sent_ < o_.messages && sent_ - state_.acked < o_.window) {
    if (period_ns_ > 0) {
      // Due times count from the start, not from the previous send, so delays do not add up: at
      // 4000 per second the period is 250,000 ns and message 8 is due 2 ms after the start,
      // however late message 7 was.
      const auto due = start_ns_ + static_cast<std::uint64_t>(static_cast<double>(sent_) * period_ns_);
      if (now < due) {
        arm_pace_timer(due);
        break;
      }
    }
    write_payload(payload_, o_.payload_bytes, {now, sent_, static_cast<std::uint32_t>(state_.index)});
    // The index in the payload counts from 0, the sequence from 1.
    publish_options_.publisher_sequence = sent_ + 1;
    auto queued = queue_record(RecordType::Publish,
                               test::ZoltClient::publish_header(
                                   state_.plan->topic, fmt::format("c{}", sent_ + 1), publish_options_),
                               payload_);
    if (!queued) {
      fail(std::move(queued).error());
      return;
    }
    ++sent_;
    if (period_ns_ > 0) {
      // Stamped, so sent: one that a late timer finds due with others must not wait for them.
      send_now();
      now = now_ns();
    }
  }
  flush();
}

void LoopPublisher::arm_pace_timer(std::uint64_t due_ns) {
  // fill() also runs after received batches, so a wait may already be pending. If that one fires
  // before the next message is due, fill() arms the timer again.
  if (pace_armed_) return;
  pace_armed_ = true;
  pace_timer_.expires_at(steady_at(due_ns));
  pace_timer_.async_wait([this](const asio::error_code& ec) {
    pace_armed_ = false;
    if (!ec) fill();
  });
}

void LoopPublisher::watch_idle() {
  idle_timer_.expires_after(kIdleCheck);
  idle_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || failed() || state_.finished.load(std::memory_order_relaxed)) return;
    const double quiet = static_cast<double>(now_ns() - last_progress_ns_) / 1e9;
    if (quiet > o_.idle_timeout_seconds) {
      end(Error::format("no PubAck for {} s ({} of {} acknowledged)", o_.idle_timeout_seconds,
                        state_.acked, o_.messages));
      return;
    }
    watch_idle();
  });
}

bool LoopPublisher::on_record(const Incoming& record) {
  if (record.type == RecordType::PubAck) {
    ++state_.acked;
    if (record.fields.duplicate) ++state_.duplicates;
    last_progress_ns_ = now_ns();
    if (state_.acked >= o_.messages) {
      end(state_.duplicates > 0 ? std::optional<Error>(Error::format(
                                      "{} publishes were acknowledged as duplicates", state_.duplicates))
                                : std::nullopt);
      return false;
    }
  } else if (record.type == RecordType::Error) {
    end(Error::format("Publish refused: {}", record.fields.code.value_or("")));
    return false;
  }
  return true;
}

void LoopPublisher::on_batch() { fill(); }

void LoopPublisher::on_failure(Error error) { end(std::move(error)); }

void LoopPublisher::end(std::optional<Error> error) {
  // Later calls must not replace the first outcome, such as a connection error after the last
  // PubAck.
  if (state_.finished.load()) return;
  if (error) state_.error = std::move(*error);
  pace_timer_.cancel();
  idle_timer_.cancel();
  // Stored last, so a thread that sees finished set can also read the error.
  state_.finished.store(true);
}

}  // namespace zolt::bench
