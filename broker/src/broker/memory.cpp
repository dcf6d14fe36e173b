// Handing freed memory back to the system. glibc keeps in its arenas what a burst of frees
// released (a session that ends after holding many subscriptions, expired resume entries), so the
// resident set stayed at its peak after load; trimming the heap shortly after returns it. Measured
// with scripts/bench-memory.sh, this returned more than jemalloc or mimalloc did, with or without
// their purging options, and needs no other allocator.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>  // defines __GLIBC__ with the C library's other macros
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "broker/state.h"

namespace zolt::broker {
namespace {

// Trimming is process-wide: one pass at a time, for all states.
std::atomic<bool> release_pending{false};

void trim_heap() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace

void release_freed_memory_soon(const std::shared_ptr<BlockingPool>& pool,
                               const asio::any_io_executor& executor) {
  if (!pool || !executor || release_pending.exchange(true)) return;
  // A second later, so that a burst of session ends costs one pass, on the pool, since a pass
  // walks the whole heap.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(1));
  timer->async_wait([pool, timer](const asio::error_code& ec) {
    if (ec || pool->stopped()) {
      release_pending.store(false);
      return;
    }
    asio::post(pool->executor(), [] {
      // Cleared first: whatever is freed from here on gets the next pass.
      release_pending.store(false);
      trim_heap();
    });
  });
}

}  // namespace zolt::broker
