/*
 * Renders TOML errors with the source line and a caret marker, masking the part of a line that
 * belongs to a private key. TomlSource splits the text and flags the key's lines once, on
 * construction; format_error() then gets its line through quoted_line(), which applies those
 * flags. Splitting a dotted key into its names is a separate helper that shares no state with
 * this.
 */
#include "config/toml_error.h"

#include <fmt/format.h>

#include "common/text.h"

namespace zolt::config {
namespace {

constexpr std::string_view kSecretKey = "static_private_key";

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Blanks stay and each other character becomes one asterisk, so the four bytes of "é 1" give "*
// *".
std::string mask(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // one mark per character keeps the marker aligned
    out += (c == ' ' || c == '\t') ? static_cast<char>(c) : '*';
  }
  return out;
}

// Skips UTF-8 continuation bytes, so "é" counts as one. The caret arithmetic in format_error()
// uses this unit.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// A dot inside quotes belongs to the name: a."b.c" gives a and b.c. Blanks outside quotes are
// dropped, and backslashes are copied without decoding.
std::vector<std::string> split_dotted_key(std::string_view key) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  bool any = false;
  for (char c : key) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Remembers that quotes were opened, so a key written as "" still yields one empty name.
      any = true;
    } else if (c == '.') {
      out.push_back(std::move(current));
      current.clear();
      any = false;
    } else if (c != ' ' && c != '\t') {
      current += c;
      any = true;
    }
  }
  // A trailing dot yields a final empty name, while an empty or blank key yields no names.
  if (any || !current.empty() || !out.empty()) out.push_back(std::move(current));
  return out;
}

TomlSource::TomlSource(std::string_view text) {
  std::size_t start = 0;
  // The <= adds an empty last line after a final newline, and gives empty text one line, so a
  // position at the very end still has a line to show.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A static key may also sit in a multi-line string; mark its continuation lines too.
  secret_.assign(lines_.size(), false);
  std::string_view open_delimiter;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    if (!open_delimiter.empty()) {
      // The line that closes the string is flagged too, as it may hold the end of the key.
      secret_[i] = true;
      if (line.find(open_delimiter) != std::string_view::npos) open_delimiter = {};
      continue;
    }
    // Anywhere on the line: the key may sit in an inline table or behind a dotted prefix.
    const auto at = line.find(kSecretKey);
    if (at == std::string_view::npos) continue;
    secret_[i] = true;
    const auto eq = line.find('=', at + kSecretKey.size());
    if (eq == std::string_view::npos) continue;
    const std::string_view value = trim_ascii(line.substr(eq + 1));
    // The value stays open only if the same delimiter does not appear again on this line;
    // otherwise the following lines are not part of it.
    for (std::string_view delimiter : {std::string_view("\"\"\""), std::string_view("'''")}) {
      if (value.starts_with(delimiter) &&
          value.substr(3).find(delimiter) == std::string_view::npos) {
        open_delimiter = delimiter;
      }
    }
  }
}

std::string_view TomlSource::raw_line(std::size_t line) const {
  if (line == 0 || line > lines_.size()) return {};
  return lines_[line - 1];
}

std::string TomlSource::quoted_line(std::size_t line) const {
  const std::string_view raw = raw_line(line);
  if (raw.empty() || !secret_[line - 1]) return to_valid_utf8(raw);
  const auto at = raw.find(kSecretKey);
  if (at == std::string_view::npos) return mask(raw);  // inside a multi-line value
  const auto eq = raw.find('=', at + kSecretKey.size());
  // Keeps the key name and equals sign readable: static_private_key = "abc" is shown with five
  // asterisks after the sign. Without an equals sign, masking starts right after the name.
  std::size_t keep = eq == std::string_view::npos ? at + kSecretKey.size() : eq + 1;
  while (keep < raw.size() && (raw[keep] == ' ' || raw[keep] == '\t')) ++keep;
  return to_valid_utf8(raw.substr(0, keep)) + mask(raw.substr(keep));
}

std::string TomlSource::format_error(const TextSpan& span, std::string_view message,
                                     const std::vector<std::string>& keys) const {
  std::string out;
  if (span.line == 0) {
    out = fmt::format("{}\n", message);
    if (!keys.empty()) out += fmt::format("in `{}`\n", fmt::join(keys, "."));
    return out;
  }
  const std::string line = quoted_line(span.line);
  const std::string gutter(fmt::formatted_size("{}", span.line) + 1, ' ');
  const std::size_t chars = char_count(line);
  std::size_t carets = span.length;
  // Cuts the span at the end of the line: column 5 and length 10 on an 8-character line give 4
  // carets. The next step keeps at least one for an empty span.
  if (span.column <= chars) carets = std::min(carets, chars - span.column + 1);
  carets = std::max<std::size_t>(carets, 1);
  out += fmt::format("TOML parse error at line {}, column {}\n", span.line, span.column);
  out += fmt::format("{}|\n", gutter);
  out += fmt::format("{} | {}\n", span.line, line);
  // Columns start at 1, so `column` spaces cover the blank after the bar above and the characters
  // before the span.
  out += fmt::format("{}|{}{}\n", gutter, std::string(span.column, ' '), std::string(carets, '^'));
  out += fmt::format("{}\n", message);
  return out;
}

}  // namespace zolt::config
