#include "main/runtime.h"

#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <system_error>

#include "broker/deferred_wake.h"
#include "common/event.h"

namespace zolt::cli {
namespace {

constexpr std::size_t kMaxBlockingThreads = 512;

// The processors this process may run on: under `taskset` or a container's CPU set that is
// fewer than the machine has, and a worker per processor beyond them only adds context switches.
std::size_t processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Argon2id hashing is the heaviest blocking work; a few threads per processor keep SQLite waits
// from starving it without letting hundreds of 19 MiB hashes run at once.
std::size_t blocking_thread_count() {
  return std::clamp<std::size_t>(4 * processor_count(), 8, kMaxBlockingThreads);
}

void run_worker(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A detached task's escaped exception must not take the worker, and with it the
      // service, down.
      ZOLT_WARN("zolt_broker", "task ended with an exception", {"error", std::string(e.what())});
    } catch (...) {
      ZOLT_WARN("zolt_broker", "task ended with an exception", {"error", "unknown exception"});
    }
  }
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  const std::size_t workers = processor_count();
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->ios_.push_back(std::make_unique<asio::io_context>(1));
      // An io_context makes its epoll instance and wake-up descriptors on first use, and the
      // first use of a worker is an accept's initiation, which makes the peer socket there and
      // must not throw: once the process had run out of descriptors, handing a connection to a
      // worker that had none yet ended the process. So they are made now, while there are some.
      asio::ip::tcp::socket first_use(*runtime->ios_.back());
    }
    runtime->pool_ = std::make_unique<BlockingPool>(blocking_thread_count());
    for (std::size_t i = 0; i < workers; ++i) {
      asio::io_context& io = *runtime->ios_[i];
      runtime->workers_.emplace_back([&io] {
        // Idle workers wait for work, not for their io_context to run dry.
        auto guard = asio::make_work_guard(io);
        broker::gather_wakes_on_this_thread(io);
        run_worker(io);
      });
    }
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return runtime;
}

std::vector<asio::io_context::executor_type> Runtime::worker_executors() const {
  std::vector<asio::io_context::executor_type> executors;
  for (const auto& io : ios_) executors.push_back(io->get_executor());
  return executors;
}

std::shared_ptr<BlockingPool> Runtime::blocking_pool() const {
  return std::shared_ptr<BlockingPool>(pool_.get(), [](BlockingPool*) {});
}

Runtime::~Runtime() {
  for (auto& io : ios_) io->stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // Work that has begun finishes and posts its completion into the stopped (still living)
  // io_context; queued work is dropped the same way.
  pool_.reset();
  ios_.clear();
}

}  // namespace zolt::cli
