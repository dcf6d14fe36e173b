// The administration page: one self-contained HTML document served at "/".
#pragma once

#include <string_view>

namespace zolt::portal {

// The whole document, UTF-8; lives for the whole process.
std::string_view admin_page_html();

// The page's Content-Security-Policy: nothing but its own inline style sheet and script (allowed
// by the SHA-256 hashes the build computed from the document), same-origin fetches, data: images,
// and no framing.
std::string_view admin_page_policy();

}  // namespace zolt::portal
