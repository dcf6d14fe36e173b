// The portal's request head parser with its query and percent decoding: whatever a browser or an
// attacker sends before CR LF CR LF. Decoded texts are always valid UTF-8, and the query never
// stays in an accepted head's path.
#include "common/text.h"
#include "fuzz_input.h"
#include "portal/http.h"

using zolt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zolt::fuzz::as_text(data, size);
  if (auto request = zolt::portal::parse_request_head(text); request.ok()) {
    check(request->path.find('?') == std::string::npos, "a path keeps its query");
    check(zolt::is_valid_utf8(request->path), "a decoded path is not UTF-8");
    for (const auto& [name, value] : request->headers) {
      for (const char c : name) check(c < 'A' || c > 'Z', "a header name is not lower-case");
    }
  }
  for (const auto& [key, value] : zolt::portal::parse_query(text)) {
    check(zolt::is_valid_utf8(key) && zolt::is_valid_utf8(value), "a query pair is not UTF-8");
  }
  check(zolt::is_valid_utf8(zolt::portal::percent_decode(text)), "a decoded text is not UTF-8");
  (void)zolt::portal::parse_content_length(text);
  return 0;
}
