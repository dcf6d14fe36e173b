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

// Fails only when a string in `value` is not valid UTF-8.
Result<std::string> write_compact_json(const Json& value);
// Appends `text` as a JSON string literal (quotes included) with the writer's escapes; `text` must
// be valid UTF-8. For hand-built documents on hot paths.
void append_json_string(std::string& out, std::string_view text);
// Parses JSON text; the error carries the reader's message.
Result<Json> parse_json(std::string_view text);
// True when no array or object in `text` is nested deeper than `max_depth`. Outside input is
// checked with it before parsing, so that nesting is bounded by this scan and not by the stack.
bool json_nesting_within(std::string_view text, std::size_t max_depth);

}  // namespace zolt
