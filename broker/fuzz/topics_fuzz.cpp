// Topic names and filters: validation, matching and ACL coverage. The input is a filter (or ACL
// entry) and a topic separated by the first NUL byte (a whole input without one is tried as both).
#include <string_view>

#include "fuzz_input.h"
#include "topics/topics.h"

using namespace zolt::topics;
using zolt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zolt::fuzz::as_text(data, size);
  const auto nul = text.find('\0');
  const std::string_view filter = nul == std::string_view::npos ? text : text.substr(0, nul);
  const std::string_view topic = nul == std::string_view::npos ? text : text.substr(nul + 1);

  const bool valid_filter = is_valid_topic_filter(filter);
  const bool valid_topic = is_valid_topic_name(topic);
  if (is_valid_topic_name(filter)) check(valid_filter, "a valid name is not a valid filter");
  if (valid_topic) {
    check(topic_matches(topic, topic), "a name does not match itself");
    check(topic_matches("#", topic), "\"#\" does not match a name");
  }
  const bool matches = topic_matches(filter, topic);
  if (matches) check(valid_filter && valid_topic, "an invalid filter or name matched");
  if (valid_filter) check(filter_covers(filter, filter), "a filter does not cover itself");
  // An ACL entry must allow every topic of a filter it covers; a name is such a filter.
  if (valid_filter && valid_topic && filter_covers(filter, topic)) {
    check(topic_matches(filter, topic), "an entry covers a name it does not match");
  }
  return 0;
}
