#include "common/sharded_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zolt {
namespace {

// Readers on many threads (so on many shards) and writers among them: a writer must find no
// reader inside and no other writer, and a reader must never see a write half done.
TEST(ShardedSharedMutex, AWriterExcludesTheReadersOfEveryShard) {
  ShardedSharedMutex mutex;
  std::uint64_t first = 0;  // guarded by mutex, on purpose not atomic: written together
  std::uint64_t second = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> failed{false};
  constexpr int kThreads = 12;  // more than the shards: some share one
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 16 == 0) {
          std::unique_lock lock(mutex);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) failed = true;
          ++first;
          ++second;
          writers_inside.fetch_sub(1);
        } else {
          std::shared_lock lock(mutex);
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0 || first != second) failed = true;
          readers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, std::uint64_t{kThreads} * kRounds / 16);
}

}  // namespace
}  // namespace zolt
