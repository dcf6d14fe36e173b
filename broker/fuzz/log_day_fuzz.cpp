// The log store's day names: the portal's "YYYY-MM-DD" and the day-file names of the log
// directory. A day that parses must format back to the same text and file name.
#include "fuzz_input.h"
#include "log_store/log_day.h"

using namespace zolt::log_store;
using zolt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zolt::fuzz::as_text(data, size);
  if (auto day = parse_log_day(text)) {
    check(format_log_day(*day) == text, "a parsed day formats differently");
    check(is_canonical_log_day(*day, text), "a parsed day is not canonical");
    check(log_day_from_file_name(log_file_name(*day)) == std::string(text),
          "a day's file name reads as another day");
  }
  if (auto day = log_day_from_file_name(text)) {
    auto number = parse_log_day(*day);
    check(number.has_value(), "a day-file name holds an unreadable day");
    check(log_file_name(*number) == text, "a day-file name formats differently");
  }
  return 0;
}
