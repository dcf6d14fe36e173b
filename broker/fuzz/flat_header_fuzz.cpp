// Differential: whatever the flat header reader accepts, the general JSON reader must accept and
// read to the same object, so that the fast path never changes what a client's header means.
#include "common/json.h"
#include "fuzz_input.h"
#include "protocol/flat_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zolt::fuzz::as_text(data, size);
  auto flat = zolt::protocol::detail::read_flat_header(text);
  if (!flat) return 0;
  zolt::fuzz::check(flat->is_object(), "flat header is not an object");
  auto general = zolt::parse_json(text);
  zolt::fuzz::check(general.ok(), "flat reader accepted what the JSON reader refuses");
  zolt::fuzz::check(*general == *flat, "flat reader and JSON reader disagree");
  return 0;
}
