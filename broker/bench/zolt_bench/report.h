// The result of one run: one machine-readable JSON line (keys sorted) for standard output and a
// human-readable summary for standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "zolt_bench/delivery_check.h"
#include "zolt_bench/latency_histogram.h"
#include "zolt_bench/options.h"

namespace zolt::bench {

struct RunSummary {
  BenchOptions options;
  std::size_t publishers = 0;
  std::size_t receivers = 0;
  std::uint64_t deliveries = 0;  // Message records received, duplicates included
  std::uint64_t gaps = 0;
  double seconds = 0;            // first publish to last delivery
  LatencyHistogram latency_ns;
  std::optional<double> broker_cpu_seconds;
  double generator_cpu_seconds = 0;
  std::size_t generator_threads = 0;
  std::optional<std::uint64_t> broker_peak_rss_bytes;
  CheckResult check;
  std::vector<std::uint64_t> worker_deliveries;  // shared only, in worker order
  std::vector<std::string> errors;               // failures of connections during the run
  bool passed() const { return check.passed() && errors.empty(); }
};

Json report_json(const RunSummary& run);
std::string report_text(const RunSummary& run);

}  // namespace zolt::bench
