/*
 * Samples a process from its /proc text files. sample_process reads both files whole, then hands
 * each text to parsers that work on string views and touch no file themselves. A file that cannot
 * be opened, a missing field or a token that is not a number ends the sample with an error, so a
 * caller never gets partly filled figures.
 */
#include "zolt_bench/proc_stats.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace zolt::bench {
namespace {

Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::format("read {}", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The token must be a number to its last character: 12 passes, while 12x, an empty token or an
  // overflowing value is an error.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::format("not a number: {}", text);
  }
  return v;
}

}  // namespace

Result<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat) {
  // The command name in parentheses may hold blanks and parentheses; fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return Error("malformed /proc stat line");
  std::string_view rest = stat.substr(close + 1);
  // After the name: state is field 3, utime field 14 and stime field 15 of the line.
  std::uint64_t ticks = 0;
  // The name is field 2, so the first token after it is counted as field 3.
  int field = 2;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    const auto end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    ++field;
    if (field == 14 || field == 15) {
      ZOLT_TRY(std::uint64_t v, parse_u64(token).context("read CPU time from /proc stat"));
      ticks += v;
      if (field == 15) return ticks;
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  return Error("/proc stat line has no stime field");
}

Result<std::uint64_t> parse_status_bytes(std::string_view status, std::string_view key) {
  // The colon keeps a key from matching a longer name that merely starts with it.
  const std::string label = std::string(key) + ":";
  const auto at = status.find(label);
  if (at == std::string_view::npos) return Error::format("/proc status has no {} line", key);
  std::string_view line = status.substr(at + label.size());
  line = line.substr(0, line.find('\n'));
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return Error::format("empty {} line", key);
  line = line.substr(start);
  const auto blank = line.find(' ');
  // The unit after the blank is cut off: from "2048 kB" only 2048 is parsed, and 2097152 bytes are
  // returned.
  ZOLT_TRY(std::uint64_t kib, parse_u64(line.substr(0, blank)).context("read {}", key));
  return kib * 1024;
}

Result<std::uint64_t> parse_status_peak_rss(std::string_view status) {
  return parse_status_bytes(status, "VmHWM");
}

Result<ProcessSample> sample_process(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ZOLT_TRY(std::string stat, read_text(base + "/stat").context("sample broker process {}", pid));
  ZOLT_TRY(std::string status, read_text(base + "/status").context("sample broker process {}", pid));
  ZOLT_TRY(std::uint64_t ticks, parse_stat_cpu_ticks(stat));
  ZOLT_TRY(std::uint64_t peak, parse_status_peak_rss(status));
  ZOLT_TRY(std::uint64_t rss, parse_status_bytes(status, "VmRSS"));
  const long hz = sysconf(_SC_CLK_TCK);
  // Ticks become seconds through the system's tick rate, 250 ticks at 100 per second being 2.5;
  // 100 is also used when sysconf gives no positive rate.
  return ProcessSample{static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100), peak,
                       rss};
}

}  // namespace zolt::bench
