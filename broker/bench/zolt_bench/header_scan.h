// A reader of the few top-level members the load generator needs from a record header (its JSON
// text), without building a document: the codec's full parse costs more per delivery than all
// the rest of the generator's work. The views point into the scanned text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zolt::bench {

struct HeaderFields {
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> topic_sequence;
  std::optional<std::string_view> subscription_id;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> code;
  bool duplicate = false;
};

// None when the text is not a JSON object this reader takes as it stands (a wanted member of an
// unexpected type or written with escapes, a wanted member twice, malformed text); the caller then
// falls back to the codec's full parse, which has the final word on what the header means.
std::optional<HeaderFields> scan_header(std::string_view text);

}  // namespace zolt::bench
