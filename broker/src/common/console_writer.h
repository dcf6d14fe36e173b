// The console layer's way out: emitting threads hand whole lines to a bounded buffer and never
// wait for the descriptor; the thread "zolt-console" writes what has gathered, many lines per
// write call. A line that finds the buffer full is dropped and counted, and the count is reported
// by a line of its own where the gap is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/adaptive_mutex.h"

namespace zolt::events {

class ConsoleWriter {
 public:
  // The line that reports `dropped` lost lines, line feed included.
  using DroppedLine = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer thread on `fd`, holding at most `capacity` bytes of queued lines (a single
  // longer line is taken when nothing is queued) and a drop report. Without a thread (the system
  // refused one), `offer` writes each line itself. With `lock`, the queue is guarded by that
  // lock, which its owner shares: a caller that takes it for its own work anyway queues a line
  // with offer_locked instead of taking a second lock.
  static std::shared_ptr<ConsoleWriter> start(int fd, std::size_t capacity,
                                              DroppedLine dropped_line,
                                              std::shared_ptr<AdaptiveMutex> lock = nullptr);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one whole line, or drops it when the buffer is full. Any thread; never blocks on the
  // descriptor, only on a lock held for a copy.
  void offer(std::string_view line);
  // offer() for a caller that holds the queue's lock. False, taking nothing, when there is no
  // writer thread: the caller then offers the line after releasing the lock. The caller calls
  // wake() after releasing it when `wake` comes back true.
  bool offer_locked(std::string_view line, bool& wake);
  void wake();
  // Returns once every line queued before the call has been written (or refused by the
  // descriptor), or `grace` has passed; a pending drop count is reported first. True when written.
  bool flush(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit ConsoleWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Shared with the thread, which may outlive this object while a write is stuck.
  std::shared_ptr<State> state_;
};

}  // namespace zolt::events
