// UTF-8 validation and repair, and the Unicode White_Space trim used to decide whether a text is
// blank.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolt {

bool is_valid_utf8(std::string_view text);
// Replaces every maximal invalid UTF-8 sequence with U+FFFD, as lossy decoders do.
std::string to_valid_utf8(std::string_view text);
// Removes characters with the Unicode White_Space property from both ends. Invalid UTF-8 at an
// end is left in place.
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_blank(std::string_view text);
// The words of valid UTF-8 text between runs of White_Space characters; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace zolt
