#include "common/console_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zolt::events {

struct ConsoleWriter::State {
  State(int f, std::size_t c, DroppedLine d, std::shared_ptr<AdaptiveMutex> lock)
      : fd(f),
        capacity(c),
        dropped_line(std::move(d)),
        lock_owner(lock ? std::move(lock) : std::make_shared<AdaptiveMutex>()),
        mutex(*lock_owner) {}

  const int fd;
  const std::size_t capacity;
  const DroppedLine dropped_line;

  const std::shared_ptr<AdaptiveMutex> lock_owner;
  // Leaf lock, the writer's own or one it shares; no I/O while held, except every write when
  // `direct`.
  AdaptiveMutex& mutex;
  std::condition_variable_any readable;    // the writer waits for lines or the stop
  std::condition_variable_any written_cv;  // flush waits for the writer
  std::string pending;                     // whole lines, oldest first
  std::uint64_t dropped = 0;               // lines lost since the last report
  std::uint64_t queued = 0;                // lines ever taken into `pending`
  std::uint64_t written = 0;               // of those, lines the writer is done with
  bool writer_waiting = false;
  bool direct = false;  // no writer thread: offer writes, under the lock
  bool stopping = false;
  bool finished = false;

  // Queues the line or counts it dropped. Requires: mutex is held, and not `direct`.
  void take_locked(std::string_view line, bool& wake) {
    wake = false;
    if (!pending.empty() && pending.size() + line.size() > capacity) {
      ++dropped;
      return;
    }
    // The report of a gap goes before the first line after it.
    if (dropped != 0) report_drops();
    pending.append(line);
    ++queued;
    wake = writer_waiting;
  }

  // Requires: mutex is held.
  void report_drops() {
    pending += dropped_line(dropped);
    dropped = 0;
    ++queued;
  }

  void run();
};

namespace {

constexpr std::chrono::milliseconds kGatherWindow{1};

// Writes every byte unless the descriptor fails; a descriptor that refuses the batch loses it,
// and the broker goes on.
void write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
    } else if (errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void ConsoleWriter::State::run() {
  std::string batch;
  std::unique_lock lock(mutex);
  const auto has_work = [&] { return !pending.empty() || dropped != 0 || stopping; };
  while (true) {
    // After a write, lines that come within the gathering window wake nobody: under load the
    // emitting threads never pay for a wake-up, and each write carries the window's lines. Only
    // a writer that found the window empty asks to be woken.
    if (!readable.wait_for(lock, kGatherWindow, has_work)) {
      writer_waiting = true;
      readable.wait(lock, has_work);
      writer_waiting = false;
    }
    if (pending.empty() && dropped != 0) report_drops();
    if (pending.empty()) break;  // stopping, with everything written
    batch.swap(pending);
    const std::uint64_t through = queued;
    lock.unlock();
    write_all(fd, batch);
    batch.clear();
    // One outsized line must not keep its buffer for the life of the process.
    if (batch.capacity() > 2 * capacity) std::string().swap(batch);
    lock.lock();
    written = through;
    written_cv.notify_all();
  }
  finished = true;
  written_cv.notify_all();
}

std::shared_ptr<ConsoleWriter> ConsoleWriter::start(int fd, std::size_t capacity,
                                                    DroppedLine dropped_line,
                                                    std::shared_ptr<AdaptiveMutex> lock) {
  auto state = std::make_shared<State>(fd, capacity, std::move(dropped_line), std::move(lock));
  try {
    std::thread thread([state] {
      pthread_setname_np(pthread_self(), "zolt-console");
      state->run();
    });
    thread.detach();
  } catch (const std::system_error&) {
    state->direct = true;
  }
  return std::shared_ptr<ConsoleWriter>(new ConsoleWriter(std::move(state)));
}

ConsoleWriter::~ConsoleWriter() {
  if (state_->direct) return;
  flush(std::chrono::seconds(2));
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->readable.notify_one();
}

void ConsoleWriter::offer(std::string_view line) {
  State& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.direct) {
      write_all(s.fd, line);
      return;
    }
    s.take_locked(line, wake);
  }
  if (wake) s.readable.notify_one();
}

bool ConsoleWriter::offer_locked(std::string_view line, bool& wake) {
  wake = false;
  if (state_->direct) return false;
  state_->take_locked(line, wake);
  return true;
}

void ConsoleWriter::wake() {
  state_->readable.notify_one();
}

bool ConsoleWriter::flush(std::chrono::milliseconds grace) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.direct) return true;
  if (s.dropped != 0) s.report_drops();
  const std::uint64_t target = s.queued;
  s.readable.notify_one();  // also out of the gathering window
  return s.written_cv.wait_for(lock, grace, [&] { return s.written >= target || s.finished; }) &&
         s.written >= target;
}

}  // namespace zolt::events
