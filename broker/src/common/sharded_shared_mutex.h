// A reader-writer lock for state that every worker reads for every message and little changes.
//
// Taking a std::shared_mutex shared writes its reader count, so workers on different cores that
// only read still pass that line between them for every message. Here each thread takes the
// shared lock of its own shard, on a line of its own; a writer takes every shard, in order.
// Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work with it; a
// shared lock is released on the thread that took it, as with any shared mutex.
#pragma once

#include <array>
#include <cstddef>
#include <shared_mutex>

#include "common/thread_index.h"

namespace zolt {

class ShardedSharedMutex {
 public:
  ShardedSharedMutex() = default;
  ShardedSharedMutex(const ShardedSharedMutex&) = delete;
  ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

  void lock() {
    for (Shard& shard : shards_) shard.mutex.lock();
  }
  void unlock() {
    for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) it->mutex.unlock();
  }
  void lock_shared() { shards_[this_thread_shard()].mutex.lock_shared(); }
  void unlock_shared() { shards_[this_thread_shard()].mutex.unlock_shared(); }

 private:
  // Enough for the workers of a common machine to read on lines of their own; threads beyond
  // them share a shard, which costs them no more than one shared_mutex would. A writer takes
  // this many locks, so writes stay cheap.
  static constexpr std::size_t kShards = 8;

  static std::size_t this_thread_shard() noexcept { return thread_index() % kShards; }

  struct alignas(64) Shard {
    std::shared_mutex mutex;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace zolt
