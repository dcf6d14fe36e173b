// What the generator reads of the broker process from /proc: CPU seconds used so far (user plus
// system), the peak resident set (VmHWM) and the resident set now (VmRSS).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace zolt::bench {

struct ProcessSample {
  double cpu_seconds = 0;
  std::uint64_t peak_rss_bytes = 0;
  std::uint64_t rss_bytes = 0;
};

// Reads /proc/<pid>/stat and /proc/<pid>/status.
Result<ProcessSample> sample_process(int pid);
// utime + stime of a /proc/<pid>/stat line, in clock ticks.
Result<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat);
// VmHWM of a /proc/<pid>/status text, in bytes.
Result<std::uint64_t> parse_status_peak_rss(std::string_view status);
// The kB line `key` (for example "VmRSS") of a /proc/<pid>/status text, in bytes.
Result<std::uint64_t> parse_status_bytes(std::string_view status, std::string_view key);

}  // namespace zolt::bench
