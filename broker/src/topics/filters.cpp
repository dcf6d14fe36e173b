#include "common/text.h"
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

// C0 controls, DEL and C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) in UTF-8 text.
bool has_control_character(std::string_view level) {
  for (std::size_t i = 0; i < level.size(); ++i) {
    const auto b = static_cast<unsigned char>(level[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < level.size()) {
      const auto next = static_cast<unsigned char>(level[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The level rules names and filters share: an empty first level only, no "." or "..", no
// control character.
bool plain_level_ok(std::string_view level, std::size_t index) {
  if (level.empty()) return index == 0;
  if (level == "." || level == "..") return false;
  return !has_control_character(level);
}

bool length_ok(std::string_view text) {
  return !text.empty() && text.size() <= kMaxTopicBytes && is_valid_utf8(text);
}

}  // namespace

bool is_valid_topic_filter(std::string_view filter) {
  if (!length_ok(filter)) return false;
  Levels levels(filter);
  std::string_view level;
  for (std::size_t i = 0; levels.next(level); ++i) {
    if (i == 0 && level.empty()) continue;
    if (!plain_level_ok(level, i)) return false;
    if (level == "+") continue;
    if (level == "#") {
      if (!levels.done()) return false;
      continue;
    }
    if (level.find_first_of("+#") != std::string_view::npos) return false;
  }
  return true;
}

bool is_valid_topic_name(std::string_view name) {
  if (!length_ok(name)) return false;
  if (name.find_first_of("+#") != std::string_view::npos) return false;
  Levels levels(name);
  std::string_view level;
  for (std::size_t i = 0; levels.next(level); ++i) {
    if (!plain_level_ok(level, i)) return false;
  }
  return true;
}

bool topic_matches(std::string_view filter, std::string_view topic) {
  if (!is_valid_topic_filter(filter) || !is_valid_topic_name(topic)) return false;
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

bool filter_covers(std::string_view entry, std::string_view filter) {
  if (entry == "#") return true;
  if (entry == filter) return true;
  if (entry.empty() || entry.back() != '#') return false;
  const std::string_view stem = entry.substr(0, entry.size() - 1);
  return filter.size() >= stem.size() && filter.substr(0, stem.size()) == stem;
}

}  // namespace zolt::topics
