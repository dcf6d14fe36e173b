// The log store's reader of stored day-file lines. A line that reads must store back to a line
// that reads to the same entry.
#include "fuzz_input.h"
#include "log_store/log_store.h"

using zolt::log_store::LogEntry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entry = LogEntry::from_json(zolt::fuzz::as_text(data, size));
  if (!entry) return 0;
  zolt::fuzz::check(entry->to_json().ok(), "a stored entry has no portal form");
  auto line = entry->to_stored_line();
  zolt::fuzz::check(line.ok(), "a read entry does not store");
  auto back = LogEntry::from_json(*line);
  zolt::fuzz::check(back.has_value(), "a stored line does not read");
  zolt::fuzz::check(*back == *entry, "a stored line reads differently");
  return 0;
}
