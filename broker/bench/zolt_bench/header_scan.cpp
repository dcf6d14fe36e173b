/*
 * Walks the header text once with a cursor, keeps six known members and steps over the others.
 * scan_header() drives a Scanner whose public methods skip white space, read one token and report
 * failure without throwing. Any failure makes the whole scan return none, so a caller never sees
 * half-filled fields. No text is copied, so the string views last only as long as the input.
 */
#include "zolt_bench/header_scan.h"

#include <limits>

namespace zolt::bench {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  // On a mismatch the cursor stays on the same character, so the caller can try something else, as
  // scan_header() does when the object is not empty.
  bool take(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A string without escapes, as a view of its bytes.
  std::optional<std::string_view> plain_string() {
    skip_space();
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const std::size_t start = ++i_;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      // The length uses the closing quote's index before the cursor moves past it: a start of 1
      // and a quote at 4 give three bytes and leave the cursor at 5.
      if (c == '"') return s_.substr(start, i_++ - start);
      // An escape would have to be decoded, which a view cannot hold, and JSON forbids raw control
      // characters in strings.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    return std::nullopt;
  }
  // Digits only, as the broker writes unsigned integers; anything else is left to the full parse.
  std::optional<std::uint64_t> unsigned_number() {
    skip_space();
    std::uint64_t v = 0;
    const std::size_t start = i_;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_) {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // Tested before multiplying, so v cannot wrap: 18446744073709551615 passes, and the same
      // number ending in 6 is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
    // Refuses an empty run and leading zeros: "0" is taken, "07" is not.
    if (i_ == start || (i_ - start > 1 && s_[start] == '0')) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return std::nullopt;
    return v;
  }
  std::optional<bool> boolean() {
    skip_space();
    // A longer word such as "truex" leaves its "x" behind, and the caller then finds neither a
    // comma nor a closing brace.
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      return false;
    }
    return std::nullopt;
  }
  // Steps over any value: strings with their escapes, nested containers by their brackets.
  bool skip_value() {
    skip_space();
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') return skip_string();
    if (s_[i_] != '{' && s_[i_] != '[') {
      const std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && !is_space(s_[i_])) ++i_;
      return i_ > start;
    }
    // The first character is an opening bracket, so depth is at least 1 before any closing one
    // lowers it: {"a":[1]} runs 1, 2, 1, 0. Strings are stepped over whole, so brackets inside
    // them do not count.
    std::size_t depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool skip_string() {
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        // Passes the escaped character too, so that \" does not end the string.
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A member seen twice is refused without reading it again, because which of the two counts is for
// the full parse to decide.
template <typename T, typename Read>
bool read_once(std::optional<T>& slot, Read read) {
  if (slot) return false;
  slot = read();
  return slot.has_value();
}

}  // namespace

std::optional<HeaderFields> scan_header(std::string_view text) {
  Scanner in(text);
  HeaderFields f;
  // Kept optional here so that a repeat can be noticed; the result's plain bool could not tell
  // "absent" from "false".
  std::optional<bool> duplicate;
  if (!in.take('{')) return std::nullopt;
  if (!in.take('}')) {
    do {
      // A key is required after each comma, so {"seq":1,} fails here.
      const auto key = in.plain_string();
      if (!key || !in.take(':')) return std::nullopt;
      bool ok = true;
      if (*key == "seq") {
        ok = read_once(f.seq, [&] { return in.unsigned_number(); });
      } else if (*key == "topicSequence") {
        ok = read_once(f.topic_sequence, [&] { return in.unsigned_number(); });
      } else if (*key == "subscriptionId") {
        ok = read_once(f.subscription_id, [&] { return in.plain_string(); });
      } else if (*key == "topic") {
        ok = read_once(f.topic, [&] { return in.plain_string(); });
      } else if (*key == "code") {
        ok = read_once(f.code, [&] { return in.plain_string(); });
      } else if (*key == "duplicate") {
        ok = read_once(duplicate, [&] { return in.boolean(); });
      } else {
        ok = in.skip_value();
      }
      if (!ok) return std::nullopt;
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  f.duplicate = duplicate.value_or(false);
  return f;
}

}  // namespace zolt::bench
