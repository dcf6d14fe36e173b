// UTC day numbers (days since 1970-01-01, proleptic Gregorian), their canonical text
// ("2024-03-09"; years zero-filled to four characters, minus sign included), the strict parser of
// that text, and day file names "broker-<day>.ndjson". Pure functions except the clock readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::log_store {

// The wall clock, injectable so that nothing here depends on the real day.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

// Whole milliseconds since the epoch; 0 when the clock reads earlier than 1970.
unsigned __int128 timestamp_ms(std::chrono::system_clock::time_point now);
// Milliseconds / 86,400,000, saturating at the largest signed 64-bit value.
std::int64_t day_of_timestamp(unsigned __int128 ms);
// Whole seconds since the epoch / 86,400; 0 before 1970.
std::int64_t today_day_number(const Clock& clock);

// Computed in 128-bit arithmetic so that no input overflows; a result outside 64 bits (only from
// absurd years) is clamped to the nearest 64-bit value.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t day_number);

std::string format_log_day(std::int64_t day_number);
bool is_canonical_log_day(std::int64_t day_number, std::string_view text);
// None unless `text` is exactly the canonical text of a real date.
std::optional<std::int64_t> parse_log_day(std::string_view text);
std::string log_file_name(std::int64_t day_number);
// The day text of a day file name, or none for any other name (byte-wise, case-sensitive).
std::optional<std::string> log_day_from_file_name(std::string_view name);
std::string today_log_day(const Clock& clock = system_clock());

}  // namespace zolt::log_store
