// The console layer's way out: emitting threads hand whole lines to a bounded buffer and never
// wait for the descriptor; the thread "zolt-console" writes what has gathered, many lines per
// write call. A line that finds the buffer full is dropped and counted, and the count is reported
// by a line of its own where the gap is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zolt::events {

class ConsoleWriter {
 public:
  // The line that reports `dropped` lost lines, line feed included.
  using DroppedLine = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer thread on `fd`, holding at most `capacity` bytes of queued lines (a single
  // longer line is taken when nothing is queued) and a drop report. Without a thread (the system
  // refused one), `offer` writes each line itself.
  static std::shared_ptr<ConsoleWriter> start(int fd, std::size_t capacity,
                                              DroppedLine dropped_line);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one whole line, or drops it when the buffer is full. Any thread; never blocks on the
  // descriptor, only on a lock held for a copy.
  void offer(std::string_view line);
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
