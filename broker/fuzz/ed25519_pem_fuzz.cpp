// The PEM and PKCS#8 reader of management-service Ed25519 keys. A key that reads must write back
// to a document that reads to the same key.
#include <algorithm>

#include "fuzz_input.h"
#include "common/ed25519_pem.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = decode_ed25519_pkcs8_pem(zolt::fuzz::as_text(data, size));
  if (!key.ok()) return 0;
  auto pem = encode_ed25519_pkcs8_pem(*key);
  zolt::fuzz::check(pem.ok(), "a read key does not write");
  auto back = decode_ed25519_pkcs8_pem(pem->view());
  zolt::fuzz::check(back.ok(), "a written key does not read");
  zolt::fuzz::check(back->public_key == key->public_key &&
                        std::ranges::equal(back->seed.span(), key->seed.span()),
                    "a written key reads differently");
  return 0;
}
