// A mutex that spins for a while before it sleeps, for locks that many threads take for a few
// microseconds at most.
//
// A plain mutex puts a thread that finds it held to sleep in the kernel, and its release then
// makes a system call to wake that thread: two system calls and a reschedule to wait out a section
// shorter than either. This one retries for a bounded number of pauses first (glibc's adaptive
// kind gives up after about a hundred, too soon for a batch of MsgAcks), so a section that ends
// meanwhile costs neither call; one held longer still ends in an ordinary sleep.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zolt {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept {
    if (try_lock()) return;
    for (int i = 0; i < kSpins; ++i) {
      pause();
      // Read before writing: spinning threads then share the line instead of stealing it.
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    // Marked as waited for before sleeping, so that the holder's unlock wakes a sleeper.
    while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree)
      state_.wait(kWaitedFor, std::memory_order_relaxed);
  }

  bool try_lock() noexcept {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kWaitedFor = 2;  // held, and a thread may sleep on it
  // About 20 microseconds of pauses on a current x86 core: longer than the sections this guards,
  // far shorter than a time slice. Half as many let the publisher sleep five times as often.
  static constexpr int kSpins = 1000;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace zolt
