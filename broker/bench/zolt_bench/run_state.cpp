/*
 * Books each received message into its receiver's ledger and histogram, and picks the number of
 * generator threads.
 */
#include "zolt_bench/run_state.h"

#include <algorithm>
#include <thread>

#include "zolt_bench/payload.h"

namespace zolt::bench {

bool ReceiverState::record_delivery(std::string_view topic, std::string_view payload,
                                    std::uint64_t now) {
  const auto stamp = read_payload(payload);
  bool first = false;
  if (!stamp || topic != source->topic || stamp->publisher != plan->publisher) {
    ledger.mark(ledger.messages());  // out of range: counted as foreign
  } else {
    // A repeat leaves the unique count unchanged, which is how it is told from a first delivery.
    const std::uint64_t before = ledger.unique();
    ledger.mark(stamp->index);
    first = ledger.unique() != before;
    latency.record(now > stamp->sent_ns ? now - stamp->sent_ns : 0);
  }
  ++deliveries;
  last_ns = now;
  return first;
}

std::size_t generator_threads(const BenchOptions& o) {
  if (o.threads > 0) return o.threads;
  const std::size_t cores = std::thread::hardware_concurrency();
  // 16 cores give 4 threads, 6 give 3, and 1 or an unknown count (0) gives 1.
  return std::max<std::size_t>(1, std::min<std::size_t>(4, cores / 2));
}

}  // namespace zolt::bench
