/*
 * Counts values in buckets whose width doubles with each power of two, and finds quantiles by
 * walking the counts. bucket_of() and bucket_upper() describe the same layout and must change
 * together.
 */
#include "zolt_bench/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zolt::bench {

int LatencyHistogram::bucket_of(std::uint64_t value) {
  if (value < static_cast<std::uint64_t>(kSub)) return static_cast<int>(value);
  const int top = 63 - std::countl_zero(value);  // index of the highest set bit, >= kSubBits
  const int shift = top - kSubBits;
  // For 1000, top is 9 and shift 3; 1000 >> 3 = 125 keeps 61, giving bucket 4 * 64 + 61 = 317,
  // whose upper value is 1007.
  const int sub = static_cast<int>((value >> shift) & (kSub - 1));
  return (shift + 1) * kSub + sub;
}

std::uint64_t LatencyHistogram::bucket_upper(int bucket) {
  if (bucket < kSub) return static_cast<std::uint64_t>(bucket);
  const int shift = bucket / kSub - 1;
  const std::uint64_t sub = static_cast<std::uint64_t>(bucket % kSub);
  const std::uint64_t base = (std::uint64_t{kSub} | sub) << shift;
  return base + ((std::uint64_t{1} << shift) - 1);
}

void LatencyHistogram::record(std::uint64_t value) {
  ++counts_[static_cast<std::size_t>(bucket_of(value))];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // At least 1, so that q = 0 means the first sample.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts_[static_cast<std::size_t>(b)];
    // The cap keeps a lone 1000 from being reported as 1007.
    if (seen >= rank) return std::min(bucket_upper(b), max_);
  }
  return max_;
}

}  // namespace zolt::bench
