/*
 * Converts between clock readings, day numbers, date texts and file names, keeping no state
 * between calls. Both calendar directions count in 400-year eras whose years begin on 1 March, so
 * the leap day falls at the end of a year and needs no special case. Parsing ends by formatting
 * its own result and comparing, which makes the formatter the single authority on what a valid
 * text is. File names are read through that same parser, so a name is recognised just when its
 * date would be written that way.
 */
#include "log_store/log_day.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

namespace zolt::log_store {
namespace {

using i128 = __int128;

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr i128 kShift = 719'468;
constexpr i128 kEraDays = 146'097;

// Division rounding down, where the built-in operator rounds toward zero. January of year 0 gives
// y = -1, which must land in era -1 as year 399 of it, not in era 0 with a negative remainder.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t clamp64(i128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A decimal number with at most one leading plus sign; nothing else.
template <typename T>
std::optional<T> parse_number(std::string_view part) {
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  // from_chars would read a minus sign for the signed year type, and "+-5" would pass once its
  // plus is stripped, so both signs are refused here. A number too large for T fails through ec.
  if (part.empty() || part[0] == '+' || part[0] == '-') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

unsigned __int128 timestamp_ms(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

std::int64_t day_of_timestamp(unsigned __int128 ms) {
  const unsigned __int128 day = ms / kMsPerDay;
  // Without this limit the narrowing cast could turn a huge timestamp into a negative day.
  if (day > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(day);
}

// The clock must hold a callable, since calling an empty std::function throws.
std::int64_t today_day_number(const Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds / kSecondsPerDay;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  i128 y = static_cast<i128>(year) - (month <= 2 ? 1 : 0);
  const i128 era = floor_div(y, 400);
  const i128 yoe = y - era * 400;
  const i128 mp = month > 2 ? month - 3 : month + 9;
  // Months count from March = 0, and (153 * mp + 2) / 5 is the number of days before month mp: 0,
  // 31, 61. For 1970-01-01, mp is 10, doy 306, yoe 369 and doe 135,080; with era 4 the sum is
  // 719,468, and subtracting kShift gives day 0.
  const i128 doy = (153 * mp + 2) / 5 + static_cast<i128>(day) - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return clamp64(era * kEraDays + doe - kShift);
}

CivilDate civil_from_days(std::int64_t day_number) {
  const i128 z = static_cast<i128>(day_number) + kShift;
  const i128 era = floor_div(z, kEraDays);
  const i128 doe = z - era * kEraDays;
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // doe 146,096 gives 145,999 / 365 = 399, where 146,000 would give a year 400.
  const i128 yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const i128 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {clamp64(year), month, day};
}

std::string format_log_day(std::int64_t day_number) {
  const CivilDate d = civil_from_days(day_number);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

bool is_canonical_log_day(std::int64_t day_number, std::string_view text) {
  return format_log_day(day_number) == text;
}

std::optional<std::int64_t> parse_log_day(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t hyphen = text.find('-', start);
    parts.push_back(
        text.substr(start, hyphen == std::string_view::npos ? text.npos : hyphen - start));
    if (hyphen == std::string_view::npos) break;
    start = hyphen + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const auto year = parse_number<std::int64_t>(parts[0]);
  const auto month = parse_number<std::uint32_t>(parts[1]);
  const auto day = parse_number<std::uint32_t>(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t number = days_from_civil(*year, *month, *day);
  // The range checks let 2024-02-30 through; it counts as 1 March, formats as "2024-03-01" and
  // fails here. Missing zeros, plus signs and years whose day number was clamped fail the same
  // way.
  if (!is_canonical_log_day(number, text)) return std::nullopt;
  return number;
}

std::string log_file_name(std::int64_t day_number) {
  return "broker-" + format_log_day(day_number) + ".ndjson";
}

std::optional<std::string> log_day_from_file_name(std::string_view name) {
  static constexpr std::string_view kPrefix = "broker-";
  static constexpr std::string_view kSuffix = ".ndjson";
  // 14 is the combined length of prefix and suffix, so the subtraction below cannot wrap.
  if (name.size() < 14 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto day = parse_log_day(middle);
  if (!day) return std::nullopt;
  return format_log_day(*day);
}

std::string today_log_day(const Clock& clock) {
  return format_log_day(today_day_number(clock));
}

}  // namespace zolt::log_store
