#include "common/blocking_pool.h"

#include <algorithm>
#include <stdexcept>

namespace zolt {

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

BlockingPool::~BlockingPool() {
  join();
}

void BlockingPool::join() {
  stop();
  pool_.join();
}

void BlockingPool::stop() {
  stopped_.store(true, std::memory_order_release);
  pool_.stop();
}

Error blocking_task_failure(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return Error::format("blocking task failed: {}", e.what());
  } catch (...) {
    return Error("blocking task failed with an unknown exception");
  }
}

Error blocking_pool_stopped() {
  return Error("blocking pool stopped before the task ran");
}

}  // namespace zolt
