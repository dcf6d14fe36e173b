// The bounded hand-off from emitting threads to the writer thread: many producers that never
// wait (a full or closed channel refuses the entry), one consumer that blocks and takes whatever
// has gathered at once. Entries live in a fixed set of slots whose buffers are reused, so a
// hand-off is a copy under a short lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "log_store/packed_entry.h"

namespace zolt::log_store {

class LogChannel {
 public:
  explicit LogChannel(std::size_t capacity) : slots_(capacity) {}

  // Copies the entry in. False when the channel is full or closed; never blocks beyond a short
  // lock.
  bool try_send(const PackedEntry& entry);
  // Swaps every queued entry, oldest first, into the front of `out` (grown as needed; the old
  // buffers go back to the slots) and returns how many; 0 once the channel is closed and
  // drained, or abandoned. Waits while the channel is empty and open; after a batch it looks
  // again within a millisecond by itself, so producers wake it only when it has found nothing.
  std::size_t receive_all(std::vector<PackedEntry>& out);
  // No further entries are accepted; the consumer drains what is queued, then ends.
  void close();
  // Waits until the consumer has ended, or `grace` has passed; then the consumer gives up on
  // whatever is still queued. True when everything queued was written.
  bool close_and_drain(std::chrono::milliseconds grace);
  // Called by the consumer when it ends.
  void mark_finished();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // leaf lock: nothing else is taken while it is held
  std::condition_variable readable_;
  std::condition_variable finished_cv_;
  std::vector<PackedEntry> slots_;
  std::size_t head_ = 0;  // the oldest queued entry
  std::size_t size_ = 0;
  // size_ == capacity, or closed: read without the lock, so that producers facing a writer that
  // has fallen behind refuse their entries without queueing on the mutex.
  std::atomic<bool> refusing_{false};
  bool consumer_waiting_ = false;  // the consumer waits for a wake-up call, not for its window
  bool closed_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
};

}  // namespace zolt::log_store
