// The bounded hand-off from emitting threads to the writer thread: many producers that never
// wait (a full or closed channel refuses the entry), one consumer that blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "log_store/log_store.h"

namespace zolt::log_store {

class LogChannel {
 public:
  explicit LogChannel(std::size_t capacity) : capacity_(capacity) {}

  // False when the channel is full or closed; never blocks beyond a short lock.
  bool try_send(LogEntry entry);
  // The next entry; none once the channel is closed and drained, or abandoned.
  std::optional<LogEntry> receive();
  // No further entries are accepted; the consumer drains what is queued, then ends.
  void close();
  // Waits until the consumer has ended, or `grace` has passed; then the consumer gives up on
  // whatever is still queued. True when everything queued was written.
  bool close_and_drain(std::chrono::milliseconds grace);
  // Called by the consumer when it ends.
  void mark_finished();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // leaf lock: nothing else is taken while it is held
  std::condition_variable readable_;
  std::condition_variable finished_cv_;
  std::deque<LogEntry> queue_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
};

}  // namespace zolt::log_store
