// A fast reader for the headers clients send most: one flat JSON object of short texts, unsigned
// integers, booleans and nulls. Anything else (escapes, non-ASCII text, nesting, signs, fractions,
// exponents, over 19 digits, malformed text, more than FlatHeader::kMaxMembers members) is
// declined, and the caller parses the text with the general JSON reader, so results and error
// messages stay exactly that reader's.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "protocol/protocol.h"

namespace zolt::protocol::detail {

// The object the general reader would give, or nothing when the text is not of that simple form.
std::optional<Json> read_flat_header(std::string_view text);

}  // namespace zolt::protocol::detail
