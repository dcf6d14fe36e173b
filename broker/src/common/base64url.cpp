/*
 * Converts between bytes and unpadded URL-safe base64, strictly: padding and stray trailing bits
 * are errors, so a byte string has one accepted spelling. Both decoders size their buffer from the
 * text length alone and then share one routine, which handles full groups of four first and the
 * last one to four symbols separately. Failures come back as a status naming the offending symbol,
 * offset or length.
 */
#include "common/base64url.h"

#include <array>

namespace zolt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  // Stops at 64 to leave out the literal's terminating NUL, which therefore stays invalid.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return Error::format("Invalid symbol {}, offset {}.", byte, offset);
}

// Decodes into `out` (already sized to hold the result); the messages follow the widely used
// Rust decoder, so operators see the same texts whichever tool made the key.
Status decode_into(std::string_view text, std::uint8_t* out) {
  const std::size_t len = text.size();
  // A length divisible by four still leaves its last four symbols to the tail, the one place where
  // '=' is told apart from other invalid symbols. Eight symbols split 4 + 4, six split 4 + 2.
  const std::size_t tail = len % 4 == 0 ? (len == 0 ? 0 : 4) : len % 4;
  const std::size_t tail_start = len - tail;

  std::size_t o = 0;
  for (std::size_t i = 0; i < tail_start; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const std::uint8_t v = kDecode[c];
      if (v == kInvalid) return invalid_symbol(i + k, c);
      acc = (acc << 6) | v;
    }
    out[o++] = static_cast<std::uint8_t>(acc >> 16);
    out[o++] = static_cast<std::uint8_t>(acc >> 8);
    out[o++] = static_cast<std::uint8_t>(acc);
  }

  std::size_t morsels = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint32_t acc = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = 0; i < tail; ++i) {
    const auto c = static_cast<unsigned char>(text[tail_start + i]);
    if (c == '=') {
      if (i % 4 < 2) return invalid_symbol(tail_start + (padding > 0 ? first_padding : i), c);
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // A symbol after padding is reported as a fault of the first '=', not of the symbol itself.
    if (padding > 0) return invalid_symbol(tail_start + first_padding, '=');
    const std::uint8_t v = kDecode[c];
    if (v == kInvalid) return invalid_symbol(tail_start + i, c);
    acc = (acc << 6) | v;
    last_symbol = c;
    ++morsels;
  }
  // Even well-placed padding such as "QQ==" is refused; the unpadded "QQ" is the accepted form.
  if (padding > 0) return Error("Invalid padding");
  // One symbol carries six bits, too few for a byte.
  if (morsels == 1) return Error::format("Invalid input length: {}", tail_start + 1);
  if (morsels == 0) return {};

  const std::size_t bits = morsels * 6;
  const std::size_t bytes = bits / 8;
  const std::size_t leftover = bits % 8;
  // Two symbols leave 4 spare bits, three leave 2, and these must be zero. "QQ" gives 16 * 64 + 16
  // = 1040, whose low four bits are clear, and 1040 >> 4 is 65, 'A'. "QR" gives 1041 and is
  // refused at offset 1.
  if ((acc & ((1u << leftover) - 1)) != 0) {
    return Error::format("Invalid last symbol {}, offset {}.", last_symbol, tail_start + morsels - 1);
  }
  acc >>= leftover;
  for (std::size_t k = bytes; k > 0; --k) out[o + k - 1] = static_cast<std::uint8_t>(acc >> (8 * (bytes - k)));
  return {};
}

// Exact for any text that decodes: 6 symbols give 3 + 1 = 4 bytes, 7 give 5. A remainder of one
// adds nothing, since decoding rejects it.
std::size_t decoded_size(std::size_t len) { return len / 4 * 3 + (len % 4 > 1 ? len % 4 - 1 : 0); }

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds 4n / 3 up: one byte needs 2 symbols, two need 3, three need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    // The second symbol holds the byte's last two bits followed by four zeros, the spare bits the
    // decoder checks.
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_size(text.size()));
  ZOLT_TRY_STATUS(decode_into(text, out.data()));
  return out;
}

Result<SecretBytes> base64url_decode_secret(std::string_view text) {
  // Decodes straight into the secret buffer, so the bytes never pass through an ordinary vector.
  SecretBytes out(decoded_size(text.size()));
  ZOLT_TRY_STATUS(decode_into(text, out.data()));
  return out;
}

}  // namespace zolt
