// The bounded outbound queue of one session: many producers, one consumer (the session writer).
//
// The queue is bounded by bytes: every record is offered with its cost (writer.h says what a
// record costs), and it is admitted while the cost of what is queued, plus its own, stays within
// the budget. An empty queue admits any one record, so the largest record a session may be sent
// always gets through. A batch the writer has taken keeps counting until the writer asks for the
// next one, so a stalled reader pins at most the budget.
//
// `offer` never waits: a full or closed queue is refused at once. `close` keeps what was already
// queued so the writer can drain it; `abort` discards it. Producers that may wait (a replay) use
// `wait_for_room`, which the writer wakes each time it has written a batch. Every member is safe
// to call from any thread.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "broker/deferred_wake.h"
#include "common/error.h"

namespace zolt::broker {

// Always owned by a std::shared_ptr (std::make_shared): a gathered wake-up keeps it alive.
template <typename T>
class OutboundQueue final : public Wakeable, public std::enable_shared_from_this<OutboundQueue<T>> {
 public:
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  OutboundQueue(asio::any_io_executor executor, std::size_t budget_bytes)
      : budget_(budget_bytes), ready_(executor, 1), room_(executor, 1) {}

  // Refused with "queue full" or "queue closed" as the cause of the caller's message.
  Status offer(T item, std::size_t cost) {
    return offer(std::move(item), cost, false, [](std::uint64_t) { return Status{}; });
  }

  // The same for a record that the writer seals: sealed records take the stream's send numbers
  // in queue order, from 1. `admit(seq)`, called under the queue's lock with the number this
  // record will carry (0 when it is not sealed), may refuse it with its own error; nothing is
  // queued then and no number is used.
  template <typename Admit>
  Status offer(T item, std::size_t cost, bool sealed, Admit&& admit) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Error("outbound queue closed");
      if (!admits(cost)) return Error("outbound queue full");
      Status admitted = admit(sealed ? sealed_offered_ + 1 : std::uint64_t{0});
      if (!admitted.ok()) return admitted;
      if (sealed) ++sealed_offered_;
      items_.push_back({std::move(item), cost});
      queued_bytes_ += cost;
      // Only a writer that found the queue empty needs waking; a busy one takes this record with
      // its next batch, and skipping the signal spares a cross-thread hand-off per record.
      // Later offers before the writer runs find the flag clear and add no wake-up.
      wake = std::exchange(writer_waiting_, false);
    }
    if (wake) wake_soon(this->shared_from_this());
    return {};
  }

  // The writer's wake-up (see deferred_wake.h); spurious ones are harmless.
  void wake() override { ready_.try_send(asio::error_code{}, true); }

  // The queued records, waiting while there is none; an empty batch once the queue is closed and
  // drained (or aborted). A batch ends after `max_records`, or once its cost reaches `max_bytes`
  // (it always holds one record). `reuse` lends its capacity to the batch. Calling it says that
  // the previous batch is written: only then does its room return to producers, woken once per
  // burst. Taking records together lets the writer send a burst with one write.
  asio::awaitable<std::vector<T>> next_batch(std::vector<T> reuse, std::size_t max_records,
                                             std::size_t max_bytes) {
    reuse.clear();
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ > 0) {
        queued_bytes_ -= std::exchange(in_flight_bytes_, 0);
        in_flight_ = 0;
        room_.try_send(asio::error_code{}, true);
      }
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::size_t bytes = 0;
          while (!items_.empty() && reuse.size() < std::max<std::size_t>(max_records, 1) &&
                 (reuse.empty() || bytes < max_bytes)) {
            bytes += items_.front().cost;
            reuse.push_back(std::move(items_.front().item));
            items_.pop_front();
          }
          in_flight_ = reuse.size();
          in_flight_bytes_ = bytes;
          co_return reuse;
        }
        if (closed_) co_return reuse;
        writer_waiting_ = true;
      }
      asio::error_code ec;
      co_await ready_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return reuse;
      // The wake-up may resume us inside the producer's offer, under its locks; carrying on from
      // a fresh handler instead returns to the producer at once and lets its burst pile up here.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  // Waits until the writer has written a batch since the last wake-up, or the queue closed. The
  // caller races it against its own deadline and retries its offer.
  asio::awaitable<void> wait_for_room() {
    asio::error_code ec;
    co_await room_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

  // No more offers; what is queued stays for the writer.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.try_send(asio::error_code{}, true);
    room_.try_send(asio::error_code{}, true);
  }

  // No more offers and nothing more written.
  void abort() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
      in_flight_ = 0;
      in_flight_bytes_ = 0;
      queued_bytes_ = 0;
    }
    ready_.try_send(asio::error_code{}, true);
    room_.try_send(asio::error_code{}, true);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Records queued and records taken by the writer but not yet written.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size() + in_flight_;
  }
  // The cost of those records.
  std::size_t queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
  }
  std::size_t budget() const { return budget_; }

 private:
  struct Entry {
    T item;
    std::size_t cost;
  };

  // Under mutex_.
  bool admits(std::size_t cost) const {
    if (items_.empty() && in_flight_ == 0) return true;
    return queued_bytes_ <= budget_ && cost <= budget_ - queued_bytes_;
  }

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::deque<Entry> items_;           // guarded by mutex_
  std::size_t queued_bytes_ = 0;      // guarded by mutex_: the cost of items_ and of the batch
  std::size_t in_flight_ = 0;         // guarded by mutex_: records of the writer's current batch
  std::size_t in_flight_bytes_ = 0;   // guarded by mutex_: their cost
  std::uint64_t sealed_offered_ = 0;  // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  bool writer_waiting_ = false;  // guarded by mutex_: the writer found nothing and waits on ready_
  Signal ready_;                 // holds at most one wake-up for the writer
  Signal room_;                  // holds at most one wake-up for a waiting producer
};

}  // namespace zolt::broker
