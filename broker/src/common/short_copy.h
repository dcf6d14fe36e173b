// Copies of the short pieces that console lines and stored entries are laid out from (names,
// separators, numbers, ids): a call into the library's memcpy for each of them cost more than
// the bytes it moved.
#pragma once

#include <cstddef>
#include <cstring>

namespace zolt {

// The first and the last `N` bytes of a piece of `N` to 2N bytes, both loaded before either is
// stored: fixed-size moves that together cover the piece whatever its length in that range.
template <std::size_t N>
inline void copy_ends(char* dst, const char* src, std::size_t n) noexcept {
  char head[N], tail[N];
  std::memcpy(head, src, N);
  std::memcpy(tail, src + n - N, N);
  std::memcpy(dst, head, N);
  std::memcpy(dst + n - N, tail, N);
}

// Copies `n` bytes from `src` to `dst`, which do not overlap. Up to 32 bytes with a few loads and
// stores of fixed size, each within the piece; longer pieces with memcpy.
inline void copy_short(char* dst, const char* src, std::size_t n) noexcept {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n >= 16) {
    copy_ends<16>(dst, src, n);
  } else if (n >= 8) {
    copy_ends<8>(dst, src, n);
  } else if (n >= 4) {
    copy_ends<4>(dst, src, n);
  } else if (n != 0) {
    const char first = src[0], middle = src[n / 2], last = src[n - 1];
    dst[0] = first;
    dst[n / 2] = middle;
    dst[n - 1] = last;
  }
}

}  // namespace zolt
