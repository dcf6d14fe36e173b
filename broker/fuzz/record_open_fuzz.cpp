// Sealed records opened with a fixed key, on a fresh stream or datagram cipher. A record that
// opens must leave the receive counter at its "seq", and a second open of it must be refused.
#include "fuzz_input.h"
#include "protocol/protocol.h"

using namespace zolt::protocol;

namespace {
constexpr std::size_t kMaxHeader = 65535;
constexpr std::size_t kMaxPayload = 1 << 20;
// The key and receive prefix the seed corpus was sealed with (scripts/fuzz-seeds.py).
constexpr std::array<std::uint8_t, 32> kKey{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                            22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr RecordCipher::Prefix kSendPrefix{5, 6, 7, 8};
constexpr RecordCipher::Prefix kReceivePrefix{1, 2, 3, 4};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = zolt::fuzz::as_text(data, size);
  const bool datagram = bytes.size() > 1 && bytes[1] == kDatagramMagic[1];
  RecordCipher cipher(kKey, kSendPrefix, kReceivePrefix, datagram);
  const Magic magic = datagram ? kDatagramMagic : kStreamMagic;
  auto record = decode_record(magic, bytes, &cipher, kMaxHeader, kMaxPayload);
  if (!record.ok() || !record->encrypted) return 0;
  const auto seq = record->header.at("seq");
  const auto counter =
      datagram ? cipher.highest_received_sequence() : cipher.last_received_sequence();
  zolt::fuzz::check(seq.is_number_unsigned() && seq.get<std::uint64_t>() == counter,
                    "opened record's seq is not the receive counter");
  auto replay = decode_record(magic, bytes, &cipher, kMaxHeader, kMaxPayload);
  zolt::fuzz::check(!replay.ok() && replay.error().kind() == ProtocolError::Kind::InvalidSequence,
                    "a replayed record opened");
  return 0;
}
