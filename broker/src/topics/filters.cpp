#include <array>

#include "topics/topics.h"

namespace zolt::topics {
namespace {

// Walks the levels of a string split at every "/", empty ones included.
class Levels {
 public:
  explicit Levels(std::string_view text) : rest_(text) {}
  bool next(std::string_view& level) {
    if (done_) return false;
    const auto slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      level = rest_;
      done_ = true;
    } else {
      level = rest_.substr(0, slash);
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }
  bool done() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Length of the UTF-8 sequence at text[i] (lead byte >= 0x80), 0 when it is malformed or
// encodes a C1 control (U+0080..U+009F, which only C2 80..C2 9F can spell).
std::size_t non_ascii_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t n;
  unsigned char min2 = 0x80;
  unsigned char max2 = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    if (lead == 0xC2) min2 = 0xA0;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) min2 = 0xA0;
    if (lead == 0xED) max2 = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) min2 = 0x90;
    if (lead == 0xF4) max2 = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(i + 1) < min2 || at(i + 1) > max2) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// What a byte is to a topic text; every byte below 0x80 other than these is an ordinary one.
enum ByteClass : unsigned char { kOrdinary, kSlash, kWildcard, kRefused, kNonAscii };
constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = kRefused;
  classes[0x7F] = kRefused;
  classes['/'] = kSlash;
  classes['+'] = kWildcard;
  classes['#'] = kWildcard;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = kNonAscii;
  return classes;
}();

// One pass over a name or filter. Every level must be non-empty (except a first one), neither
// "." nor "..", free of control characters and valid UTF-8; in a filter "+" may only be a whole
// level and "#" only the whole last level, in a name neither may appear.
bool valid_topic_text(std::string_view text, bool filter) {
  if (text.empty() || text.size() > kMaxTopicBytes) return false;
  std::size_t level_start = 0;
  bool wildcard = false;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && kByteClass[static_cast<unsigned char>(text[i])] == kOrdinary) ++i;
    if (i == text.size() || text[i] == '/') {
      const std::size_t length = i - level_start;
      const char first = length > 0 ? text[level_start] : '\0';
      if (length == 0) {
        if (level_start != 0) return false;
      } else if (first == '.' && (length == 1 || (length == 2 && text[level_start + 1] == '.'))) {
        return false;
      } else if (wildcard && (length != 1 || (first == '#' && i != text.size()))) {
        return false;
      }
      if (i == text.size()) return true;
      ++i;
      level_start = i;
      wildcard = false;
      continue;
    }
    switch (kByteClass[static_cast<unsigned char>(text[i])]) {
      case kWildcard:
        if (!filter) return false;
        wildcard = true;
        ++i;
        break;
      case kNonAscii: {
        const std::size_t n = non_ascii_length(text, i);
        if (n == 0) return false;
        i += n;
        break;
      }
      default:  // kRefused
        return false;
    }
  }
}

// The level-wise rule for a valid filter and a valid name.
bool levels_match(std::string_view filter, std::string_view topic) {
  Levels filter_levels(filter);
  Levels topic_levels(topic);
  std::string_view f;
  std::string_view t;
  while (filter_levels.next(f)) {
    if (f == "#") return true;
    if (!topic_levels.next(t)) return false;
    if (f != "+" && f != t) return false;
  }
  return !topic_levels.next(t);
}

}  // namespace

bool is_valid_topic_filter(std::string_view filter) {
  return valid_topic_text(filter, true);
}

bool is_valid_topic_name(std::string_view name) {
  return valid_topic_text(name, false);
}

bool topic_matches(std::string_view filter, std::string_view topic) {
  return is_valid_topic_filter(filter) && is_valid_topic_name(topic) && levels_match(filter, topic);
}

bool filter_matches_name(std::string_view filter, std::string_view name) {
  return is_valid_topic_filter(filter) && levels_match(filter, name);
}

bool filter_covers(std::string_view entry, std::string_view filter) {
  if (entry == "#") return true;
  if (entry == filter) return true;
  if (entry.empty() || entry.back() != '#') return false;
  const std::string_view stem = entry.substr(0, entry.size() - 1);
  return filter.size() >= stem.size() && filter.substr(0, stem.size()) == stem;
}

}  // namespace zolt::topics
