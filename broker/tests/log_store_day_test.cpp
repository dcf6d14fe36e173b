/*
 * Checks the date arithmetic behind the day files: day numbers count from 1970-01-01, turn into
 * text and back, and form file names that are read back only in their canonical spelling.
 * Timestamps and a settable clock lead to the same day numbers, with out-of-range values clamped
 * instead of wrapping.
 */
#include <gtest/gtest.h>

#include <limits>

#include "log_store/log_day.h"
#include "log_store_test_support.h"

namespace zolt::log_store {
namespace {

TEST(LogDay, NumbersAndTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01"},        {-1, "1969-12-31"},       {19791, "2024-03-09"},
      {11016, "2000-02-29"},    {19782, "2024-02-29"},    {-719468, "0000-03-01"},
      {-719469, "0000-02-29"},  {-719470, "0000-02-28"},  {-719529, "-001-12-31"}, {3789391, "12345-01-01"},
      {2932896, "9999-12-31"},
  };
  for (const auto& [day, text] : cases) {
    EXPECT_EQ(format_log_day(day), text) << day;
    EXPECT_EQ(days_from_civil(civil_from_days(day).year, civil_from_days(day).month,
                              civil_from_days(day).day),
              day);
    // The parser takes no sign, so texts of years below zero are checked in one direction; the
    // civil round trip above covers them too.
    if (text[0] != '-') {
      EXPECT_EQ(parse_log_day(text), day) << text;
    }
  }
  // No day number breaks the arithmetic.
  for (std::int64_t day : {std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(format_log_day(day).empty());
  }
}

TEST(LogDay, ParserRefusesNonCanonicalTexts) {
  // 2024-4294967297-01 carries a month of 2^32 + 1, which would pass as January if it were cut to
  // 32 bits. 2100-02-29 fails because 2100 is no leap year.
  for (const char* text :
       {"2024-13-01", "2024-00-10", "2024-01-32", "2024-02-30", "2100-02-29", "2024-2-5",
        "2024-3-9", "+2024-02-05", "02024-02-05", "2024-02-05-1", "", " 2024-02-05",
        "2024-02-05 ", "-001-12-31", "2024-+2-05", "2024-02", "99999999999999999999-01-01",
        "2024-4294967297-01", "x024-01-01"}) {
    EXPECT_FALSE(parse_log_day(text)) << '"' << text << '"';
  }
}

TEST(LogDay, TimestampsAndToday) {
  EXPECT_EQ(day_of_timestamp(86'399'999), 0);
  EXPECT_EQ(day_of_timestamp(86'400'000), 1);
  // 2^128 - 1 ms is about 3.9e30 days, more than 64 bits hold, so the day number stops at the
  // maximum.
  EXPECT_EQ(day_of_timestamp(~static_cast<unsigned __int128>(0)),
            std::numeric_limits<std::int64_t>::max());
  test::TestClock clock(test::kDay20240309 * test::kDayMs + 5);
  EXPECT_EQ(today_day_number(clock.clock()), test::kDay20240309);
  EXPECT_EQ(today_log_day(clock.clock()), "2024-03-09");
  // A clock before 1970 counts as 0 ms; otherwise -1 ms would fall on 1969-12-31.
  clock.set(-1);
  EXPECT_EQ(today_day_number(clock.clock()), 0);
  EXPECT_EQ(timestamp_ms(clock.clock()()), 0u);
  clock.set(-5 * test::kDayMs);
  EXPECT_EQ(today_log_day(clock.clock()), "1970-01-01");
}

TEST(LogDay, FileNames) {
  EXPECT_EQ(log_file_name(19791), "broker-2024-03-09.ndjson");
  EXPECT_EQ(log_day_from_file_name("broker-2024-03-09.ndjson"), "2024-03-09");
  EXPECT_EQ(log_day_from_file_name("broker-12345-01-01.ndjson"), "12345-01-01");
  for (const char* name :
       {"broker-2024-3-9.ndjson", "Broker-2024-03-09.ndjson", "broker-2024-03-09.ndjson.bak",
        "broker-2024-03-09.log", "broker-.ndjson", "broker-2024-02-30.ndjson", "notes.txt",
        "broker-2024-03-09.NDJSON"}) {
    EXPECT_FALSE(log_day_from_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace zolt::log_store
