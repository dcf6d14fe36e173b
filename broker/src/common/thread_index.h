// A small number per thread, given in turn when a thread first asks: state spread over shards by
// it gives each of a handful of threads a shard of its own.
#pragma once

#include <atomic>
#include <cstddef>

namespace zolt {

inline std::size_t thread_index() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

}  // namespace zolt
