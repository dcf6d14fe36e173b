// A log-linear latency histogram: bounded memory whatever the run's length, values kept within
// 1/64 (about 1.6%) of their true value, mergeable across threads.
#pragma once

#include <array>
#include <cstdint>

namespace zolt::bench {

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 6;  // 64 linear steps per power of two
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = (64 - kSubBits + 1) * kSub;

  void record(std::uint64_t value);
  void merge(const LatencyHistogram& other);
  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The smallest recorded bucket's upper value at or above fraction `q` (0..1) of the samples;
  // 0 when empty.
  std::uint64_t quantile(double q) const;

  static int bucket_of(std::uint64_t value);
  static std::uint64_t bucket_upper(int bucket);

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace zolt::bench
