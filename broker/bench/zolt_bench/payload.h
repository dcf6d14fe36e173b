// The generator's message payload: the send time (steady clock, nanoseconds), the message index
// and the publisher index in the first 20 bytes, little-endian, then filler up to the payload size.
// Publisher and subscribers run on one machine, so the steady clock is common to both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::bench {

inline constexpr std::size_t kPayloadHeaderBytes = 20;

struct PayloadStamp {
  std::uint64_t sent_ns = 0;
  std::uint64_t index = 0;
  std::uint32_t publisher = 0;
};

// Fills `out` (resized to `size` >= kPayloadHeaderBytes) with the stamp and filler.
void write_payload(std::string& out, std::size_t size, const PayloadStamp& stamp);
// The stamp of a payload, or none when it is shorter than the stamp.
std::optional<PayloadStamp> read_payload(std::string_view payload);
// Steady-clock nanoseconds, the time base of the stamps.
std::uint64_t now_ns();

}  // namespace zolt::bench
