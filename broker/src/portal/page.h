// The administration page: one self-contained HTML document served at "/".
#pragma once

#include <string_view>

namespace zolt::portal {

// The whole document, UTF-8; lives for the whole process.
std::string_view admin_page_html();

}  // namespace zolt::portal
