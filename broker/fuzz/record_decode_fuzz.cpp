// The record codec on unsealed input: prefix, lengths, header JSON and its depth limit. A record
// it accepts must encode back to a record that decodes to the same header and payload, and the
// in-place reading of flat headers must agree with it.
#include "fuzz_input.h"
#include "protocol/protocol.h"

using namespace zolt::protocol;

namespace {
constexpr std::size_t kMaxHeader = 65535;
constexpr std::size_t kMaxPayload = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = zolt::fuzz::as_text(data, size);
  (void)check_stream_prefix(bytes, kMaxHeader, kMaxPayload);
  for (const Magic magic : {kStreamMagic, kDatagramMagic}) {
    auto record = decode_record(magic, bytes, nullptr, kMaxHeader, kMaxPayload);
    // The in-place reading, where it answers, answers as the general one.
    FlatRecord flat;
    if (auto decoded = decode_flat_record(flat, magic, bytes, nullptr, kMaxHeader, kMaxPayload)) {
      zolt::fuzz::check(decoded->ok() == record.ok(), "flat and general decoding disagree");
      if (decoded->ok()) {
        zolt::fuzz::check(flat.record_type == record->record_type, "flat record type");
        zolt::fuzz::check(flat.payload == record->payload, "flat payload");
        zolt::fuzz::check(flat.header.to_json() == record->header, "flat header");
      }
    }
    if (!record.ok()) continue;
    zolt::fuzz::check(!record->encrypted, "a sealed record decoded without a cipher");
    auto again = encode_record(magic, record->record_type, record->header, record->payload, nullptr,
                               kMaxHeader, kMaxPayload);
    if (!again.ok()) continue;  // the writer's form of the header may be longer than the limit
    auto back = decode_record(magic, *again, nullptr, kMaxHeader, kMaxPayload);
    zolt::fuzz::check(back.ok(), "an encoded record does not decode");
    zolt::fuzz::check(back->record_type == record->record_type, "record type changed");
    zolt::fuzz::check(back->payload == record->payload, "payload changed");
    zolt::fuzz::check(back->header.dump() == record->header.dump(), "header changed");
  }
  return 0;
}
