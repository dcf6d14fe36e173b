#include "common/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zolt {
namespace {

// The reader's own texts quote the bytes it last read ("last read: '\"hunter2'") and the control
// character it met; in a record header those bytes can be a password. Only the fault's kind and
// its byte position are kept.
std::string describe_parse_error(const Json::parse_error& e) {
  std::string_view what = e.what();
  std::string_view detail = "malformed JSON text";
  if (const auto at = what.find("syntax error while parsing "); at != std::string_view::npos) {
    detail = what.substr(at);
    if (const auto cut = detail.find("; last read:"); cut != std::string_view::npos)
      detail = detail.substr(0, cut);
    if (const auto control = detail.find("invalid string: control character");
        control != std::string_view::npos)
      return fmt::format("parse error at byte {}: {}invalid string: unescaped control character",
                         e.byte, detail.substr(0, control));
  }
  return fmt::format("parse error at byte {}: {}", e.byte, detail);
}

}  // namespace

Result<std::string> write_compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    // "invalid UTF-8 byte at index 3: 0xFF": the index stays, the byte goes.
    std::string_view what = e.what();
    return Error(std::string(what.substr(0, what.find(": 0x")))).context("write compact JSON");
  }
}

namespace {

// Whether none of the eight bytes at `p` is a control character, '"' or '\\'. Each test is the
// classic "some byte is below n" and "some byte is zero" word trick, exact as a yes or no.
bool json_plain_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const auto below = [&](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  return (below(x, 0x20) | below(x ^ (kOnes * '"'), 1) | below(x ^ (kOnes * '\\'), 1)) == 0;
}

// Whether the text needs no escape at all: most texts of an event do (names, numbers, addresses).
bool json_plain(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (!json_plain_word(text.data() + i)) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes the escape of a byte that a JSON string may not hold as it is ('"', '\\' or a control
// byte) at `out`, which has room for 6 bytes, and returns its end.
char* write_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *out++ = static_cast<char>(c);
      break;
    case '\b':
      *out++ = 'b';
      break;
    case '\t':
      *out++ = 't';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\r':
      *out++ = 'r';
      break;
    default:
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
  }
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  if (json_plain(text)) {
    // One growth and one copy for the quotes and the text together.
    out.resize(at + text.size() + 2);
    char* p = out.data() + at;
    *p++ = '"';
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p[text.size()] = '"';
    return;
  }
  out.resize(at + json_string_size(text));
  write_json_string(out.data() + at, text);
}

std::size_t json_string_size(std::string_view text) {
  if (json_plain(text)) return text.size() + 2;
  std::size_t size = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;
    } else {
      size += 1;
    }
  }
  return size;
}

char* write_json_string(char* out, std::string_view text) {
  const auto copy = [&out](const char* from, std::size_t n) {
    if (n != 0) std::memcpy(out, from, n);
    out += n;
  };
  *out++ = '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && json_plain_word(text.data() + i)) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    copy(text.data() + run, i - run);
    run = i + 1;
    out = write_escape(out, c);
  }
  copy(text.data() + run, text.size() - run);
  *out++ = '"';
  return out;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Error(describe_parse_error(e));
  } catch (const Json::exception&) {
    // A number too large for any JSON number type; the reader's text would quote it.
    return Error("number out of range");
  }
}

bool json_text_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

bool json_nesting_within(const Json& value, std::size_t max_depth) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (++depth > max_depth) return false;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth);
    }
  }
  return true;
}

}  // namespace zolt
