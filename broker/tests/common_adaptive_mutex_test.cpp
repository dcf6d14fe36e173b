#include "common/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zolt {
namespace {

// Short sections met while spinning, and long ones that send the others to sleep: both must
// exclude, and a sleeper must be woken by the release, or the threads never finish.
TEST(AdaptiveMutex, ExcludesShortAndLongHoldersAndWakesSleepers) {
  AdaptiveMutex mutex;
  std::uint64_t counter = 0;  // guarded by mutex, on purpose not atomic
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mutex);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        // Now and then longer than any spin, so the waiting threads sleep.
        if (i % 5000 == 0 && t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace zolt
