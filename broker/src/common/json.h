// The compact JSON writer every record header and portal answer goes through: no whitespace,
// object members in ascending byte order of their names (nlohmann::json keeps objects in a
// std::map), only '"', '\' and control characters below 0x20 escaped, UTF-8 written as is.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolt {

using Json = nlohmann::json;

// Fails only when a string in `value` is not valid UTF-8; the error gives its index, not the byte.
Result<std::string> write_compact_json(const Json& value);
// Appends `text` as a JSON string literal (quotes included) with the writer's escapes; `text` must
// be valid UTF-8. For hand-built documents on hot paths.
void append_json_string(std::string& out, std::string_view text);
// The most bytes write_json_string writes for a text of `size` bytes.
constexpr std::size_t json_string_bound(std::size_t size) {
  return 6 * size + 2;
}
// Exactly how many bytes write_json_string writes for `text`: text.size() + 2 for a text that
// needs no escape, which lets a writer size a line without the room of the longest escapes.
std::size_t json_string_size(std::string_view text);
// Writes what append_json_string appends at `out`, which has room for json_string_bound bytes
// (or json_string_size), and returns the end of what it wrote.
char* write_json_string(char* out, std::string_view text);
// Parses JSON text. The error names the fault's kind and byte position and never quotes the
// text, which may hold a secret.
Result<Json> parse_json(std::string_view text);

// The deepest nesting of arrays and objects that the broker reads or stores; nlohmann's reader
// and writer recurse once per level, so deeper documents are refused before they reach them.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Whether JSON text opens at most `max_depth` brackets inside one another (outside strings). A
// scan, not a parse: it says nothing about the text's validity.
bool json_text_nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// Whether a value holds at most `max_depth` arrays and objects inside one another (a scalar: 0).
// Walks the value with its own stack.
bool json_nesting_within(const Json& value, std::size_t max_depth = kMaxJsonDepth);

}  // namespace zolt
