// Unpadded base64url (RFC 4648 section 5), the text form of every key, token and generated
// password. Output is never padded; input with padding, foreign symbols, impossible lengths or
// non-zero leftover bits is refused with the decoder's message ("Invalid symbol 61, offset 4.").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secure.h"

namespace zolt {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
// The same, into a buffer wiped on release, for keys.
Result<SecretBytes> base64url_decode_secret(std::string_view text);

}  // namespace zolt
