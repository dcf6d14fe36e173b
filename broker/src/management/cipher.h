// The session cipher of a management connection and the frame layout over bytes.
//
// Frame: a 4-byte big-endian length L, then the body of L bytes: the 8-byte big-endian sequence,
// the AES-256-GCM ciphertext and its 16-byte tag. Nonce: the sender's 4-byte direction prefix and
// the 8 sequence bytes; additional data: the 8 sequence bytes. Each direction numbers its frames
// from 1; received numbers must rise, gaps allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "protocol/protocol.h"

namespace zolt::management {

inline constexpr std::size_t kKeyMaterialSize = 40;
inline constexpr std::size_t kFrameOverhead = 24;  // sequence and tag
inline constexpr std::size_t kLengthSize = 4;

enum class CipherRole { kBroker, kClient };

// Key material bytes 0..31 are the key, 32..35 the client's prefix, 36..39 the broker's. Not
// thread-safe; owned by the connection's task.
class ManagementCipher {
 public:
  ManagementCipher(std::span<const std::uint8_t, kKeyMaterialSize> material, CipherRole role);

  // The body of the next frame: "sequence exhausted" once the counter reached 2^64 - 1,
  // "encrypt management frame" when the cipher refuses.
  Result<std::string> seal(std::string_view plaintext);
  // The plaintext of a body: "management frame is too short", "management frame was replayed or
  // reordered", "decrypt management frame". The receive state moves on success only.
  Result<std::string> open(std::string_view body);

  std::uint64_t next_send_sequence() const { return cipher_.next_send_sequence(); }
  std::uint64_t last_received_sequence() const { return cipher_.last_received_sequence(); }
  void set_next_send_sequence_for_testing(std::uint64_t seq) {
    cipher_.set_next_send_sequence_for_testing(seq);
  }

 private:
  protocol::RecordCipher cipher_;
};

// The whole frame (length and body) of a value serialised as compact JSON.
Result<std::string> encode_management_frame(ManagementCipher& cipher, const Json& value);
// The length field of a frame.
std::uint32_t frame_length(std::span<const std::uint8_t, kLengthSize> bytes);
// Opens a body and parses its plaintext as exactly one JSON value (the parser's error otherwise).
Result<Json> decode_management_frame_body(ManagementCipher& cipher, std::string_view body);

}  // namespace zolt::management
