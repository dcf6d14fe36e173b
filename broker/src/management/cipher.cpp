/*
 * Encrypts and decrypts the frames of one management connection and converts between JSON values
 * and frames. Encoding serialises the value, seals it under the next send sequence and puts the
 * length in front; decoding takes a body without its length field, opens it and parses the
 * plaintext. One RecordCipher serves both directions and holds their counters, so frames must be
 * sent in the order they were sealed.
 */
#include "management/cipher.h"

#include <array>
#include <limits>

namespace zolt::management {
namespace {

using Prefix = protocol::RecordCipher::Prefix;

Prefix prefix_at(std::span<const std::uint8_t, kKeyMaterialSize> material, std::size_t at) {
  return {material[at], material[at + 1], material[at + 2], material[at + 3]};
}

// Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
std::array<char, 8> sequence_bytes(std::uint64_t seq) {
  std::array<char, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(seq >> (56 - 8 * i));
  return out;
}

}  // namespace

// Each side passes its own prefix first: offsets 36, 32 for the broker and 32, 36 for the client.
// Both directions share one key, so the prefixes are what keeps their nonces apart at equal
// sequence numbers.
ManagementCipher::ManagementCipher(std::span<const std::uint8_t, kKeyMaterialSize> material,
                                   CipherRole role)
    : cipher_(material.first(32), prefix_at(material, role == CipherRole::kBroker ? 36 : 32),
              prefix_at(material, role == CipherRole::kBroker ? 32 : 36), false) {}

Result<std::string> ManagementCipher::seal(std::string_view plaintext) {
  auto seq = cipher_.take_send_sequence();
  if (!seq.ok()) return Error("sequence exhausted");
  const auto seq_bytes = sequence_bytes(*seq);
  const std::string_view aad(seq_bytes.data(), seq_bytes.size());
  std::string body(plaintext.size() + kFrameOverhead, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(body.data());
  // A 10-byte plaintext makes a 34-byte body: sequence at 0..7, ciphertext at 8..17, tag at
  // 18..33.
  std::copy(seq_bytes.begin(), seq_bytes.end(), body.begin());
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                            plaintext.size());
  auto sealed = cipher_.seal(
      *seq, {}, aad, plain, std::span(out + 8, plaintext.size()),
      std::span<std::uint8_t, protocol::kTagSize>(out + 8 + plaintext.size(), protocol::kTagSize));
  if (!sealed.ok()) return Error("encrypt management frame");
  return body;
}

Result<std::string> ManagementCipher::open(std::string_view body) {
  if (body.size() < kFrameOverhead) return Error("management frame is too short");
  std::uint64_t seq = 0;
  // Without the unsigned cast a byte of 0x80 or more could be sign-extended and set the upper bits
  // of seq.
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | static_cast<std::uint8_t>(body[i]);
  // Cannot wrap, since shorter bodies were turned away above; a body of exactly 24 bytes carries
  // an empty text.
  const std::size_t text_size = body.size() - kFrameOverhead;
  auto opened = cipher_.open(seq, {}, body.substr(0, 8), body.substr(8, text_size),
                             body.substr(8 + text_size));
  if (opened.ok()) return std::move(opened).value();
  if (opened.error().kind() == protocol::ProtocolError::Kind::InvalidSequence)
    return Error("management frame was replayed or reordered");
  return Error("decrypt management frame");
}

Result<std::string> encode_management_frame(ManagementCipher& cipher, const Json& value) {
  ZOLT_TRY(std::string text, write_compact_json(value));
  ZOLT_TRY(std::string body, cipher.seal(text));
  if (body.size() > std::numeric_limits<std::uint32_t>::max())
    return Error("management frame exceeds configured limit");
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(kLengthSize + body.size());
  // Big-endian, as frame_length reads it: a body of 300 bytes starts with 0, 0, 1, 44.
  for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>(length >> (8 * i)));
  frame += body;
  return frame;
}

std::uint32_t frame_length(std::span<const std::uint8_t, kLengthSize> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

Result<Json> decode_management_frame_body(ManagementCipher& cipher, std::string_view body) {
  ZOLT_TRY(std::string plaintext, cipher.open(body));
  return protocol::parse_json_within_depth(plaintext);
}

}  // namespace zolt::management
