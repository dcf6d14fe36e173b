// The positioned error text of the TOML reader: a heading with line and column, the quoted line
// with a marker under the offending span, and the message. Lines that hold a static private key
// are masked before they are quoted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::config {

struct TextSpan {
  std::size_t line = 0;    // 1-based; 0 when the position is unknown
  std::size_t column = 0;  // 1-based, in characters
  std::size_t length = 1;  // in characters, on the same line
};

class TomlSource {
 public:
  explicit TomlSource(std::string_view text);

  // The text of a 1-based line (empty past the end), with any static key masked.
  std::string quoted_line(std::size_t line) const;
  // The raw text of a 1-based line.
  std::string_view raw_line(std::size_t line) const;
  std::size_t line_count() const { return lines_.size(); }

  // `keys` is shown only when the span is unknown.
  std::string format_error(const TextSpan& span, std::string_view message,
                           const std::vector<std::string>& keys) const;

 private:
  std::vector<std::string_view> lines_;
  std::vector<bool> secret_;  // per line: holds (part of) a static_private_key value
};

// Splits a dotted TOML key ("portal . 'tls'") into its unquoted segments.
std::vector<std::string> split_dotted_key(std::string_view key);

}  // namespace zolt::config
