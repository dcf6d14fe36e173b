# Writes OUTPUT, a C++ source that defines zolt::portal::admin_page_html() over the bytes of INPUT
# and zolt::portal::admin_page_policy(), the Content-Security-Policy that allows the page's one
# inline style sheet and one inline script by their SHA-256 hashes and nothing else inline.
# Run with cmake -P by the portal's build; the page itself is never edited in C++.

# The base64 text (with padding, as CSP hash sources are written) of the bytes that `hex` spells.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    # Three bytes at a time become four symbols; a short last group is padded with "=".
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" group_length)
    math(EXPR missing "(6 - ${group_length}) / 2")
    while(group_length LESS 6)
      string(APPEND group "00")
      math(EXPR group_length "${group_length} + 2")
    endwhile()
    math(EXPR bits "0x${group}")
    math(EXPR symbols "4 - ${missing}")
    foreach(shift 18 12 6 0)
      if(symbols GREATER 0)
        math(EXPR index "(${bits} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 symbol)
        string(APPEND text "${symbol}")
      else()
        string(APPEND text "=")
      endif()
      math(EXPR symbols "${symbols} - 1")
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The 'sha256-...' source of the text between `open` and `close`, which must occur exactly once:
# a second inline element would be blocked in the browser, so it fails the build instead.
function(inline_hash page open close out)
  string(FIND "${page}" "${open}" first)
  string(FIND "${page}" "${open}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "admin_page.html must hold exactly one ${open}")
  endif()
  string(LENGTH "${open}" open_length)
  math(EXPR begin "${first} + ${open_length}")
  string(FIND "${page}" "${close}" end)
  if(end LESS begin)
    message(FATAL_ERROR "admin_page.html: ${open} is not closed by ${close}")
  endif()
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${page}" ${begin} ${length} body)
  string(SHA256 digest "${body}")
  hex_to_base64("${digest}" encoded)
  set(${out} "'sha256-${encoded}'" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" page)
inline_hash("${page}" "<style>" "</style>" style_hash)
inline_hash("${page}" "<script>" "</script>" script_hash)
# A <script> or <style> with attributes would escape the search above.
string(REGEX MATCHALL "<(script|style)[ \t\n][^>]*>" attributed "${page}")
if(attributed)
  message(FATAL_ERROR "admin_page.html: inline elements with attributes are not hashed: ${attributed}")
endif()
set(policy "default-src 'none'; script-src ${script_hash}; style-src ${style_hash}; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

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

std::string_view admin_page_policy() {
  return \"${policy}\";
}

}  // namespace zolt::portal
")
# Only a changed page touches the output, so an unchanged one recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
