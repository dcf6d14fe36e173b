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
//
// Direct writes: once the writer has lent the queue a `DirectWriter`, a record offered while the
// writer is parked with nothing queued or being written is not handed across threads at all. The
// offering thread writes it into the connection itself, after its running handler (deferred_wake.h)
// so that every record offered to this queue meanwhile goes into the same write. Records offered
// while such a write is pending or running queue behind it; what the connection did not take goes
// back to the front of the queue, and only then is the writer woken. When large records pile up
// unsealed, the offering thread seals some of them under the queue's lock, in queue order; the
// writer then only sends those.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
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

// A first-in, first-out ring that keeps its slots: a std::deque frees and allocates a block every
// few records of this size, once per delivery in a steady stream. Emptied, a ring grown past
// kKeptSlots by a burst gives its slots back.
template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return slots_[head_]; }
  T& at(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  void push_back(T value) {
    grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }
  void push_front(T value) {
    grow();
    head_ = (head_ + slots_.size() - 1) % slots_.size();
    slots_[head_] = std::move(value);
    ++size_;
  }
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    if (--size_ == 0) release();
  }
  void clear() {
    for (; size_ > 0; --size_) {
      slots_[head_] = T{};
      head_ = (head_ + 1) % slots_.size();
    }
    release();
  }

 private:
  static constexpr std::size_t kKeptSlots = 1024;
  void grow() {
    if (size_ < slots_.size()) return;
    std::vector<T> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  void release() {
    head_ = 0;
    if (slots_.size() > kKeptSlots) std::vector<T>().swap(slots_);
  }
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Writes records into the connection from any thread without waiting (writer.cpp).
template <typename T>
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  // Writes `records` in order as far as the connection takes them at once and returns how many
  // it took whole; the rest stay in `records`, each in a form the writer can still write (one
  // already sealed keeps its bytes). Returns 0, the records untouched, when it cannot write.
  virtual std::size_t write_now(std::vector<T>& records) = 0;
  // Seals `record` now, taking its send number, into the bytes the writer writes as they are.
  // False, the record as it was, when it cannot.
  virtual bool encode_now(T& record) = 0;
};

// Always owned by a std::shared_ptr (std::make_shared): a gathered wake-up keeps it alive.
template <typename T>
class OutboundQueue final : public Wakeable, public std::enable_shared_from_this<OutboundQueue<T>> {
 public:
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  OutboundQueue(asio::any_io_executor executor, std::size_t budget_bytes)
      : budget_(budget_bytes),
        home_(home_context(executor)),
        ready_(executor, 1),
        room_(executor, 1) {}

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
    Wake wake = Wake::kNone;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Error("outbound queue closed");
      if (!admits(cost)) {
        refused_ = true;
        return Error("outbound queue full");
      }
      Status admitted = admit(sealed ? sealed_offered_ + 1 : std::uint64_t{0});
      if (!admitted.ok()) return admitted;
      if (sealed) {
        ++sealed_offered_;
        unencoded_bytes_ += cost;
      }
      items_.push_back(Entry{std::move(item), cost, sealed});
      queued_bytes_ += cost;
      // A writer that seals and sends large records can be slower than the thread that reads and
      // opens them, and its queue then overflows in a steady stream. Once half of the budget
      // waits to be sealed, the offering thread seals a few of those records itself, which slows
      // its own reading by as much as it speeds up the writer.
      if (sealed && cost > kLargestDirectRecord && unencoded_bytes_ > budget_ / 2 &&
          direct_writer_ && !direct_ && !in_flight_unencoded_ && take_seal_turn(home_, this)) {
        seal_for_writer();
      }
      // Only a writer that found the queue empty needs waking; a busy one takes this record with
      // its next batch, and skipping the signal spares a cross-thread hand-off per record.
      // Later offers before the writer runs find the flag clear and add no wake-up; while a
      // direct write is pending the writer stays parked and the record joins that write.
      if (writer_waiting_ && !direct_) {
        if (direct_writer_ && cost <= kLargestDirectRecord) {
          direct_ = true;
          wake = Wake::kDirect;
        } else {
          writer_waiting_ = false;
          wake = Wake::kWriter;
        }
      }
    }
    if (wake != Wake::kNone) wake_soon(this->shared_from_this());
    return {};
  }

  // Says that the records of the batch the writer took have all taken their send numbers: records
  // queued behind them may now be sealed by producers.
  void batch_encoded() {
    std::lock_guard lock(mutex_);
    in_flight_unencoded_ = false;
  }

  // Lets producers write into the connection while the writer is parked (null: no longer). Set by
  // the writer before it first asks for a batch.
  void allow_direct_writes(std::shared_ptr<DirectWriter<T>> writer) {
    std::lock_guard lock(mutex_);
    direct_writer_ = std::move(writer);
  }

  // The writer's wake-up, or the pending direct write (see deferred_wake.h); spurious ones are
  // harmless.
  void wake() override {
    bool direct = false;
    {
      std::lock_guard lock(mutex_);
      direct = direct_ && !direct_running_;
      if (direct && !take_direct_turn(home_)) {
        // This thread has written enough connections for one handler: the parked writer takes it.
        direct = false;
        direct_ = false;
        writer_waiting_ = false;
      }
      direct_running_ = direct;
    }
    if (direct)
      write_directly();
    else
      ready_.try_send(asio::error_code{}, true);
  }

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
      in_flight_unencoded_ = false;
      if (in_flight_ > 0) {
        queued_bytes_ -= std::exchange(in_flight_bytes_, 0);
        in_flight_ = 0;
        room_.try_send(asio::error_code{}, true);
      }
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // A pending direct write owns the connection and the head of the queue until it ends.
        if (!items_.empty() && !direct_) {
          std::size_t bytes = 0;
          while (!items_.empty() && reuse.size() < std::max<std::size_t>(max_records, 1) &&
                 (reuse.empty() || bytes < max_bytes)) {
            bytes += items_.front().cost;
            if (items_.front().unencoded) {
              unencoded_bytes_ -= items_.front().cost;
              in_flight_unencoded_ = true;
            }
            reuse.push_back(std::move(items_.front().item));
            items_.pop_front();
          }
          in_flight_ = reuse.size();
          in_flight_bytes_ = bytes;
          co_return reuse;
        }
        if (closed_ && !direct_) co_return reuse;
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
    std::shared_ptr<DirectWriter<T>> direct_writer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      aborted_ = true;
      items_.clear();
      unencoded_bytes_ = 0;
      in_flight_ = 0;
      in_flight_bytes_ = 0;
      queued_bytes_ = 0;
      // The direct writer refers to the session that holds this queue.
      direct_writer = std::move(direct_writer_);
    }
    ready_.try_send(asio::error_code{}, true);
    room_.try_send(asio::error_code{}, true);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Records queued and records taken by the writer (or a direct write) but not yet written.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size() + in_flight_ + direct_taken_;
  }
  // The cost of those records.
  std::size_t queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
  }
  std::size_t budget() const { return budget_; }

 private:
  struct Entry {
    T item{};
    std::size_t cost = 0;
    bool unencoded = false;  // sealed, and its send number not yet taken
  };

  enum class Wake { kNone, kWriter, kDirect };

  // Under mutex_: seals, in queue order, the first records that still wait for their send numbers,
  // for a writer that has fallen behind. Numbers are taken in queue order because every sealed
  // record ahead of these has taken its own: the writer's batch has (in_flight_unencoded_ is
  // clear) and so has every record queued before them.
  void seal_for_writer() {
    std::size_t sealed = 0;
    for (std::size_t i = 0; i < items_.size() && sealed < kSealedPerOffer && unencoded_bytes_ > 0;
         ++i) {
      Entry& entry = items_.at(i);
      if (!entry.unencoded) continue;
      if (!direct_writer_->encode_now(entry.item)) return;
      entry.unencoded = false;
      unencoded_bytes_ -= entry.cost;
      ++sealed;
    }
  }

  // Under mutex_. Records a direct write holds count as queued.
  bool admits(std::size_t cost) const {
    if (items_.empty() && in_flight_ == 0 && direct_taken_ == 0) return true;
    return queued_bytes_ <= budget_ && cost <= budget_ - queued_bytes_;
  }

  // The pending direct write, on the thread that offered its first record: takes what is queued
  // (a writer's batch of bytes at most), writes it, and puts back what the connection did not
  // take. Records offered meanwhile wait behind; the writer is woken only for what is left.
  void write_directly() {
    std::shared_ptr<DirectWriter<T>> writer;
    {
      std::lock_guard lock(mutex_);
      writer = direct_writer_;
      std::size_t bytes = 0;
      while (writer && !aborted_ && !items_.empty() &&
             items_.front().cost <= kLargestDirectRecord &&
             (direct_records_.empty() || bytes < kDirectBytes)) {
        bytes += items_.front().cost;
        direct_costs_.push_back(items_.front().cost);
        direct_unencoded_.push_back(items_.front().unencoded);
        direct_records_.push_back(std::move(items_.front().item));
        items_.pop_front();
      }
      direct_taken_ = direct_records_.size();
    }
    const std::size_t sent = direct_records_.empty() ? 0 : writer->write_now(direct_records_);
    bool wake_writer = false;
    bool room = false;
    {
      std::lock_guard lock(mutex_);
      if (!aborted_) {
        for (std::size_t i = 0; i < sent; ++i) {
          queued_bytes_ -= direct_costs_[i];
          if (direct_unencoded_[i]) unencoded_bytes_ -= direct_costs_[i];
        }
        for (std::size_t i = direct_records_.size(); i > sent; --i)
          items_.push_front(Entry{std::move(direct_records_[i - 1]), direct_costs_[i - 1],
                                  direct_unencoded_[i - 1]});
        room = sent > 0 && std::exchange(refused_, false);
      }
      direct_records_.clear();
      direct_costs_.clear();
      direct_unencoded_.clear();
      direct_taken_ = 0;
      direct_ = false;
      direct_running_ = false;
      if (writer_waiting_ && (!items_.empty() || closed_)) {
        writer_waiting_ = false;
        wake_writer = true;
      }
    }
    if (wake_writer) ready_.try_send(asio::error_code{}, true);
    if (room) room_.try_send(asio::error_code{}, true);
  }

  // What one direct write takes at most, as a writer's batch does.
  static constexpr std::size_t kDirectBytes = 256 * 1024;
  // Larger records go to the connection's writer, and a direct write stops before one. Sealing and
  // sending such a record costs far more than the hand-off it saves, and leaving the sending to
  // the writer's thread lets the publisher's thread read and open the next one meanwhile: 16 KiB
  // and 64 KB payloads ran at a half to three quarters of the rate when the publisher's thread
  // wrote them. Only for a writer that falls behind does the offering thread seal some (`offer`).
  static constexpr std::size_t kLargestDirectRecord = 8 * 1024;
  // Records a producer seals per offer for a writer that has fallen behind.
  static constexpr std::size_t kSealedPerOffer = 2;

  static const void* home_context(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    return io != nullptr ? &io->context() : nullptr;
  }

  const std::size_t budget_;
  // The io_context the writer runs on (null: not an io_context's executor).
  const void* const home_;
  mutable std::mutex mutex_;
  Ring<Entry> items_;                 // guarded by mutex_
  std::size_t queued_bytes_ = 0;      // guarded by mutex_: the cost of items_ and of the batch
  std::size_t in_flight_ = 0;         // guarded by mutex_: records of the writer's current batch
  std::size_t in_flight_bytes_ = 0;   // guarded by mutex_: their cost
  std::uint64_t sealed_offered_ = 0;  // guarded by mutex_
  // The cost of the sealed records whose send numbers are not yet taken, queued or taken by a
  // direct write (every record costs something); and whether the writer's batch has any.
  std::size_t unencoded_bytes_ = 0;   // guarded by mutex_
  bool in_flight_unencoded_ = false;  // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  bool aborted_ = false;              // guarded by mutex_
  bool refused_ = false;         // guarded by mutex_: an offer found it full since room was given
  bool writer_waiting_ = false;  // guarded by mutex_: the writer found nothing and waits on ready_
  std::shared_ptr<DirectWriter<T>> direct_writer_;  // guarded by mutex_
  bool direct_ = false;           // guarded by mutex_: a direct write is pending or running
  bool direct_running_ = false;   // guarded by mutex_: it has begun
  std::size_t direct_taken_ = 0;  // guarded by mutex_: records it took from the queue
  // The records of the running direct write and their costs: touched only by the thread that
  // runs it, which began it and ends it under mutex_.
  std::vector<T> direct_records_;
  std::vector<std::size_t> direct_costs_;
  std::vector<bool> direct_unencoded_;
  Signal ready_;  // holds at most one wake-up for the writer
  Signal room_;   // holds at most one wake-up for a waiting producer
};

}  // namespace zolt::broker
