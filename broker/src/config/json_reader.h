// A pull reader of JSON text with the position and messages of the settings API: every error is
// "{message} at line {l} column {c}". Values nobody reads are skipped with an explicit stack, so
// nesting depth cannot exhaust the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace zolt::config::json {

struct Null {};
struct ArrayStart {};
struct ObjectStart {};
struct Negative {
  std::int64_t value;
};
// One token at the start of a value; arrays and objects are only peeked, not consumed.
using Token = std::variant<Null, bool, Negative, std::uint64_t, double, std::string, ArrayStart,
                           ObjectStart>;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads a scalar value whole, or peeks at the bracket of an array or object.
  Result<Token> value_start();
  // Consumes '[' or '{' after value_start() reported one.
  void enter();
  // After enter() or a member: true when another element or member follows, false at the
  // closing bracket (consumed). `first` is true right after enter().
  Result<bool> next_element(bool first);
  Result<bool> next_member(bool first);
  // The member name and its ':' (after next_member returned true).
  Result<std::string> member_name();
  // Skips one whole value of any kind.
  Status skip_value();
  // Only whitespace may follow the document.
  Status finish();

  // An error positioned where the reader stands.
  Error error(std::string_view message) const;
  // An error positioned at the next byte, which has not been consumed.
  Error peek_error(std::string_view message) const;

 private:
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance();
  Result<std::string> string(bool check_utf8);
  Result<Token> number();
  Status ident(std::string_view rest);
  Result<std::uint32_t> hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace zolt::config::json
