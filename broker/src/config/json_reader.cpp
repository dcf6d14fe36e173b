/*
 * Turns JSON text into tokens on demand: the caller asks for the start of a value, enters a
 * container, then alternates next_element() or next_member() with value reads until false marks
 * the closing bracket. The methods share one cursor, and advance() alone moves it, which keeps the
 * line and column of error messages in step with the bytes consumed. at_end() has to be tested
 * before peek(), which does no bounds check. An error leaves the cursor where it was detected,
 * with no recovery to a later value.
 */
#include "config/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace zolt::config::json {

// Moves by one byte, not one character, so columns count bytes. column_ is the number of bytes
// consumed on the current line: after reading "ab" on the first line it is 2. The caller must have
// ruled out the end of the text.
void Reader::advance() {
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

// The position is that of the last consumed byte, so code that rejects a byte calls advance() over
// it first or uses peek_error() instead.
Error Reader::error(std::string_view message) const {
  return Error::format("{} at line {} column {}", message, line_, column_);
}

Error Reader::peek_error(std::string_view message) const {
  if (at_end()) return error(message);
  return Error::format("{} at line {} column {}", message, line_, column_ + 1);
}

void Reader::skip_whitespace() {
  while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
    advance();
  }
}

// Needs exactly four digits and builds the value from the most significant one: 00e9 gives 0xE9. A
// wrong digit is consumed before the error so that the column points at it.
Result<std::uint32_t> Reader::hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = peek();
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      advance();
      return error("invalid escape");
    }
    advance();
    value = value * 16 + digit;
  }
  return value;
}

namespace {
// Picks one to four bytes by range; 0x20AC, for example, becomes E2 82 AC. Surrogate halves must
// not arrive here, and string() rejects or combines them beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

// Called with the reader on the opening quote.
Result<std::string> Reader::string(bool check_utf8) {
  advance();
  std::string out;
  for (;;) {
    if (at_end()) return error("EOF while parsing a string");
    // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
    // fail the control character test below.
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      advance();
      break;
    }
    if (c < 0x20) {
      advance();
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    advance();
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (at_end()) return error("EOF while parsing a string");
    const char e = peek();
    advance();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ZOLT_TRY(std::uint32_t cp, hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return error("EOF while parsing a string");
          if (peek() != '\\') {
            advance();
            return error("unexpected end of hex escape");
          }
          advance();
          if (at_end()) return error("EOF while parsing a string");
          if (peek() != 'u') {
            advance();
            return error("unexpected end of hex escape");
          }
          advance();
          ZOLT_TRY(std::uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
  // Runs once over the decoded text, so the error is positioned at the closing quote and not at
  // the bad byte.
  if (check_utf8 && !is_valid_utf8(out)) return error("invalid unicode code point");
  return out;
}

// Checks the JSON grammar by hand before converting, because the C functions accept more, such as
// leading zeros. Integers come back as std::uint64_t or Negative, and a fraction or exponent makes
// the token a double even when the value is whole, as in 1e2.
Result<Token> Reader::number() {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) advance();
  const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  if (!digit()) {
    if (at_end()) return error("EOF while parsing a value");
    advance();
    return error("invalid number");
  }
  // A leading zero must be the whole integer part: 0 and 0.5 pass, while 01 fails at the 1.
  if (peek() == '0') {
    advance();
    if (digit()) {
      advance();
      return error("invalid number");
    }
  } else {
    while (digit()) advance();
  }
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    advance();
    if (!digit()) {
      if (at_end()) return error("EOF while parsing a value");
      advance();
      return error("invalid number");
    }
    while (digit()) advance();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    advance();
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    if (!digit()) {
      if (at_end()) return error("EOF while parsing a value");
      advance();
      return error("invalid number");
    }
    while (digit()) advance();
  }
  // The conversions need a terminating null, which a slice of the view does not have.
  const std::string literal(text_.substr(start, pos_ - start));
  if (!is_float) {
    // The conversions set errno on overflow but never clear it, so a stale value would look like
    // an overflow.
    errno = 0;
    char* end = nullptr;
    if (negative) {
      const long long v = std::strtoll(literal.c_str(), &end, 10);
      // -0 becomes the unsigned zero, so a Negative made here is below zero.
      if (errno == 0) return v == 0 ? Token(std::uint64_t{0}) : Token(Negative{v});
    } else {
      // 18446744073709551615 still fits; one more sets errno and falls through to strtod.
      const unsigned long long v = std::strtoull(literal.c_str(), &end, 10);
      if (errno == 0) return Token(static_cast<std::uint64_t>(v));
    }
    // Integers beyond 64 bits are read as floating point, as the JSON reader always has.
  }
  const double v = std::strtod(literal.c_str(), nullptr);
  // 1e999 overflows to infinity and fails here, while a number too small for a double is accepted
  // as the rounded result.
  if (std::isinf(v)) return error("number out of range");
  return Token(v);
}

// The first letter was matched by value_start() and is only stepped over. Each later byte is
// consumed before it is compared, so "trve" at the start of the text fails at column 3. What
// follows the word is left to the next call.
Status Reader::ident(std::string_view rest) {
  advance();
  for (char expected : rest) {
    if (at_end()) return error("EOF while parsing a value");
    const char c = peek();
    advance();
    if (c != expected) return error("expected ident");
  }
  return {};
}

Result<Token> Reader::value_start() {
  skip_whitespace();
  if (at_end()) return error("EOF while parsing a value");
  switch (peek()) {
    // The bracket stays unread for enter(); without that call next_element() would take it for the
    // first element.
    case '[': return Token(ArrayStart{});
    case '{': return Token(ObjectStart{});
    case '"': {
      ZOLT_TRY(auto s, string(true));
      return Token(std::move(s));
    }
    case 't':
      ZOLT_TRY_STATUS(ident("rue"));
      return Token(true);
    case 'f':
      ZOLT_TRY_STATUS(ident("alse"));
      return Token(false);
    case 'n':
      ZOLT_TRY_STATUS(ident("ull"));
      return Token(Null{});
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
      return peek_error("expected value");
  }
}

void Reader::enter() { advance(); }

// Consumes the comma but not the element: for [1,2] the calls return true, true and false, with a
// value read after each true.
Result<bool> Reader::next_element(bool first) {
  skip_whitespace();
  if (at_end()) return error("EOF while parsing a list");
  if (peek() == ']') {
    advance();
    return false;
  }
  if (first) return true;
  if (peek() != ',') return peek_error("expected `,` or `]`");
  advance();
  skip_whitespace();
  // At the end of the input this still returns true, and the value read that follows reports the
  // EOF.
  if (!at_end() && peek() == ']') return peek_error("trailing comma");
  return true;
}

Result<bool> Reader::next_member(bool first) {
  skip_whitespace();
  if (at_end()) return error("EOF while parsing an object");
  if (peek() == '}') {
    advance();
    return false;
  }
  if (!first) {
    if (peek() != ',') return peek_error("expected `,` or `}`");
    advance();
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '}') return peek_error("trailing comma");
  }
  return true;
}

// Leaves the reader just past the colon, ready for value_start() or skip_value(). Repeated names
// are returned like others, so noticing them is up to the caller.
Result<std::string> Reader::member_name() {
  skip_whitespace();
  if (at_end()) return error("EOF while parsing a value");
  if (peek() != '"') return peek_error("key must be a string");
  ZOLT_TRY(auto name, string(true));
  skip_whitespace();
  if (at_end()) return error("EOF while parsing an object");
  if (peek() != ':') return peek_error("expected `:`");
  advance();
  return name;
}

Status Reader::skip_value() {
  std::vector<char> open;  // the brackets of the containers being skipped
  for (;;) {
    // A value is expected here.
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value");
    // Set when an empty container such as [] was consumed whole; it then counts as a finished
    // value and no scalar is read after it.
    bool closed_now = false;
    if (peek() == '[' || peek() == '{') {
      const char bracket = peek();
      advance();
      open.push_back(bracket);
      ZOLT_TRY(bool more, bracket == '[' ? next_element(true) : next_member(true));
      if (!more) {
        open.pop_back();
        closed_now = true;
      } else if (bracket == '{') {
        // Moves past the name and colon so that the next round starts at the member's value.
        ZOLT_TRY_STATUS(member_name());
        continue;
      } else {
        continue;
      }
    }
    if (!closed_now) {
      if (peek() == '"') {
        // The text is dropped, so its UTF-8 check is left out; escapes and control characters are
        // still checked.
        ZOLT_TRY_STATUS(string(false));
      } else {
        ZOLT_TRY_STATUS(value_start());
      }
    }
    // After a value: close containers until one has another element or member.
    for (;;) {
      // With no container open, the requested value is complete. For {"a":[1]} the stack grows to
      // two brackets, and after the 1 both are popped before this returns.
      if (open.empty()) return {};
      const char bracket = open.back();
      ZOLT_TRY(bool more, bracket == '[' ? next_element(false) : next_member(false));
      if (!more) {
        open.pop_back();
        continue;
      }
      if (bracket == '{') ZOLT_TRY_STATUS(member_name());
      break;
    }
  }
}

// Meant for after the root value: for the text "1 2" it fails at the 2.
Status Reader::finish() {
  skip_whitespace();
  if (!at_end()) return peek_error("trailing characters");
  return {};
}

}  // namespace zolt::config::json
