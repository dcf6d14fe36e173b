# Writes OUTPUT, a C++ source that defines zolt::portal::admin_page_html() over the bytes of INPUT.
# Run with cmake -P by the portal's build; the page itself is never edited in C++.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes to a line: break the hex text first, then spell each pair as a literal.
string(REPEAT "[0-9a-f]" 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from admin_page.html; edit that file instead.
#include \"portal/page.h\"

namespace zolt::portal {
namespace {

constexpr unsigned char kAdminPage[${size}] = {
${bytes}
};

}  // namespace

std::string_view admin_page_html() {
  return {reinterpret_cast<const char*>(kAdminPage), sizeof kAdminPage};
}

}  // namespace zolt::portal
")
# Only a changed page touches the output, so an unchanged one recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
