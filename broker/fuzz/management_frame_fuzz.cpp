// The management API's frame bodies under a fixed session key: raw bodies as a peer may send
// them (sequence, length and tag checks), and any plaintext sealed by the client's side, which
// the broker's side must open to the same bytes before the bounded JSON reader takes it.
#include <array>

#include "fuzz_input.h"
#include "management/cipher.h"

using namespace zolt::management;
using zolt::fuzz::check;

namespace {

std::array<std::uint8_t, kKeyMaterialSize> key_material() {
  std::array<std::uint8_t, kKeyMaterialSize> material{};
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 7);
  return material;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto material = key_material();
  ManagementCipher broker(material, CipherRole::kBroker);
  const auto text = zolt::fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    ManagementCipher client(material, CipherRole::kClient);
    auto body = client.seal(text);
    check(body.ok(), "a plaintext does not seal");
    auto opened = broker.open(*body);
    check(opened.ok() && *opened == text, "a sealed plaintext opens differently");
    ManagementCipher again(material, CipherRole::kBroker);
    (void)decode_management_frame_body(again, *body);
    check(!broker.open(*body).ok(), "a body opens twice");
  } else {
    (void)decode_management_frame_body(broker, text);
  }
  return 0;
}
