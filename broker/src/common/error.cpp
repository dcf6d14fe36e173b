#include "common/error.h"

namespace zolt {

std::string Error::joined() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

namespace {

// Appends `text`, its later lines indented to `indent` columns. A text that ends its last line
// (a TOML error report does) gets no further, empty indented line.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message();
  out += '\n';
  const auto causes = this->causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes.front(), 4);
    out += '\n';
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i], 7);
    out += '\n';
  }
  return out;
}

}  // namespace zolt
