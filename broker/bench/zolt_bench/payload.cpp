/*
 * Packs a stamp into the head of a message buffer and unpacks it again byte by byte, so the layout
 * does not depend on the host's byte order.
 */
#include "zolt_bench/payload.h"

#include <chrono>

namespace zolt::bench {
namespace {

void put(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended into the
    // higher bytes.
    v |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

}  // namespace

void write_payload(std::string& out, std::size_t size, const PayloadStamp& stamp) {
  if (size < kPayloadHeaderBytes) size = kPayloadHeaderBytes;
  // A buffer already at this size keeps its filler, so a caller that reuses it rewrites only the
  // 20 stamp bytes.
  if (out.size() != size) out.assign(size, 'z');
  put(out, 0, stamp.sent_ns, 8);
  put(out, 8, stamp.index, 8);
  put(out, 16, stamp.publisher, 4);
}

std::optional<PayloadStamp> read_payload(std::string_view payload) {
  if (payload.size() < kPayloadHeaderBytes) return std::nullopt;
  return PayloadStamp{get(payload, 0, 8), get(payload, 8, 8),
                      static_cast<std::uint32_t>(get(payload, 16, 4))};
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace zolt::bench
