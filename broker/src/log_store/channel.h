// The bounded hand-off from emitting threads to the writer thread: many producers that never
// wait (a full or closed channel refuses the entry), one consumer that blocks and takes whatever
// has gathered at once. Entries live in two fixed sets of slots whose buffers are reused: the
// producers fill one while the consumer writes out the other, and a hand-off swaps buffers.
//
// The channel's lock is also the store's ring lock, and in serve the console's queue lock, so
// that a capture takes one lock for all three: the emitting threads meet on one contended lock
// per event (or per batch of events) instead of two. It stays a leaf: nothing else is taken,
// and no I/O is done, while it is held.
//
// The consumer also posts what it last found of a day file's room, so that producers neither
// copy nor send an entry it could not write: a full day file costs them a look at a few atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/adaptive_mutex.h"
#include "log_store/packed_entry.h"

namespace zolt::log_store {

// What the writer learned of one day file: an entry stamped in [from_ms, until_ms), the day's
// span or part of it, whose line and line feed would need more than `bytes` cannot be written.
// The empty window of the default rules nothing out.
struct DayRoom {
  std::uint64_t from_ms = 0;
  std::uint64_t until_ms = 0;
  std::uint64_t bytes = 0;

  // From the entry's spans only, without rendering its line.
  bool rules_out(const PackedEntry& entry) const {
    return entry.timestampMs >= from_ms && entry.timestampMs < until_ms &&
           stored_line_bound(entry) >= bytes;
  }
};

class LogChannel {
 public:
  explicit LogChannel(std::size_t capacity) : filling_(capacity) {}

  // The lock the producers take (the store's ring lock and the console's queue lock as well):
  // leaf, no I/O while held. Every worker takes it for each batch of events, for a few
  // microseconds; one that found it held and slept cost a futex call on each side.
  AdaptiveMutex& mutex() const { return mutex_; }
  // False when a send would surely be refused; read without the lock, so producers facing a
  // writer that has fallen behind refuse their entries without copying them first.
  bool may_accept() const { return !refusing_.load(std::memory_order_acquire); }
  // Swaps the entry into the next slot: `entry` comes back holding that slot's old buffers. False
  // when the channel is full or closed. Requires: mutex() is held. The caller calls
  // wake_consumer() after releasing it when `wake` comes back true.
  bool send_locked(PackedEntry& entry, bool& wake);
  void wake_consumer() { readable_.notify_one(); }
  // Copies the entry in, taking the lock itself.
  bool try_send(const PackedEntry& entry);
  // Swaps every queued entry, oldest first, into the front of `out` (its old buffers go back to
  // the slots) and returns how many; 0 once the channel is closed and drained, or abandoned.
  // Waits while the channel is empty and open; after a batch it looks again within a millisecond
  // by itself, so producers wake it only when it has found nothing.
  std::size_t receive_all(std::vector<PackedEntry>& out);
  // No further entries are accepted; the consumer drains what is queued, then ends.
  void close();
  // Waits until the consumer has ended, or `grace` has passed; then the consumer gives up on
  // whatever is still queued. True when everything queued was written.
  bool close_and_drain(std::chrono::milliseconds grace);
  // Called by the consumer when it ends.
  void mark_finished();
  std::size_t size() const;
  // Posts the room the consumer found; the default DayRoom withdraws it. Called by the consumer
  // only, the one writer of what room() reads.
  void post_room(const DayRoom& room);
  // The room last posted, read without the lock; the default when none is, or when the reading
  // overlapped a posting.
  DayRoom room() const;

 private:
  mutable AdaptiveMutex mutex_;
  std::condition_variable_any readable_;
  std::condition_variable_any finished_cv_;
  // Always `capacity` slots; the first size_ hold the queued entries, oldest first.
  std::vector<PackedEntry> filling_;
  std::size_t size_ = 0;
  // size_ == capacity, or closed.
  std::atomic<bool> refusing_{false};
  bool consumer_waiting_ = false;  // the consumer waits for a wake-up call, not for its window
  bool closed_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  // A sequence lock without a lock: odd while post_room writes the three values, so that a
  // reader never mixes two postings (the room of one day with the window of another).
  std::atomic<std::uint64_t> room_version_{0};
  std::atomic<std::uint64_t> room_from_ms_{0};
  std::atomic<std::uint64_t> room_until_ms_{0};
  std::atomic<std::uint64_t> room_bytes_{0};
};

}  // namespace zolt::log_store
