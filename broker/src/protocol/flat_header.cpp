#include "protocol/flat_header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zolt::protocol {
namespace {

// Bytes a flat string may hold as they are: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// One pass over the text with a pointer; every look at a byte is bounded by `end_`.
class Reader {
 public:
  explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool object(std::array<FlatHeader::Member, FlatHeader::kMaxMembers>& members, std::size_t& size) {
    size = 0;
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return finish();
    for (;;) {
      skip_space();
      if (size == members.size()) return false;
      FlatHeader::Member& member = members[size];
      if (!string(member.key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!scalar(member)) return false;
      ++size;
      skip_space();
      if (take('}')) return finish();
      if (!take(',')) return false;
    }
  }

 private:
  bool finish() {
    skip_space();
    return at_ == end_;
  }

  bool take(char c) {
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (at_ < end_ && space(*at_)) ++at_;
  }

  // Printable ASCII without escapes only: such a text needs no UTF-8 or escape handling.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* const start = at_;
    skip_plain();
    if (at_ == end_ || *at_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // Past the plain bytes at at_: sixteen at a time while that many remain, then one at a time.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i control = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end_ - at_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      // A signed compare: bytes from 0x80 are negative and count as below 0x20.
      const __m128i refused =
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, control), _mm_cmpeq_epi8(v, del)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const int mask = _mm_movemask_epi8(refused);
      if (mask != 0) {
        at_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      at_ += 16;
    }
#endif
    while (at_ < end_ && kPlainByte[static_cast<unsigned char>(*at_)]) ++at_;
  }

  bool scalar(FlatHeader::Member& member) {
    using Kind = FlatHeader::Kind;
    if (at_ == end_) return false;
    const char c = *at_;
    if (c == '"') {
      member.kind = Kind::kString;
      return string(member.text);
    }
    if (c >= '0' && c <= '9') {
      member.kind = Kind::kUnsigned;
      return number(member.number);
    }
    if (word("true")) {
      member.kind = Kind::kTrue;
    } else if (word("false")) {
      member.kind = Kind::kFalse;
    } else if (word("null")) {
      member.kind = Kind::kNull;
    } else {
      return false;
    }
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w)
      return false;
    at_ += w.size();
    return true;
  }

  // An unsigned integer of at most 19 digits (always below 2^64), without a leading zero; a
  // fraction or exponent after it is left to the general reader.
  bool number(std::uint64_t& value) {
    const char* const start = at_;
    value = 0;
    while (at_ < end_ && static_cast<unsigned char>(*at_ - '0') <= 9) {
      value = value * 10 + static_cast<std::uint64_t>(*at_ - '0');
      ++at_;
    }
    const auto digits = at_ - start;
    if (digits > 19 || (digits > 1 && *start == '0')) return false;
    return !(at_ < end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E'));
  }

  const char* at_;
  const char* const end_;
};

Json member_value(const FlatHeader::Member& member) {
  switch (member.kind) {
    case FlatHeader::Kind::kString:
      return Json(std::string(member.text));
    case FlatHeader::Kind::kUnsigned:
      return Json(member.number);
    case FlatHeader::Kind::kTrue:
      return Json(true);
    case FlatHeader::Kind::kFalse:
      return Json(false);
    case FlatHeader::Kind::kNull:
      break;
  }
  return Json(nullptr);
}

}  // namespace

FlatHeader::FlatHeader(const FlatHeader& other) : size_(other.size_) {
  std::copy_n(other.members_.begin(), size_, members_.begin());
}

FlatHeader& FlatHeader::operator=(const FlatHeader& other) {
  size_ = other.size_;
  std::copy_n(other.members_.begin(), size_, members_.begin());
  return *this;
}

bool FlatHeader::read(std::string_view text) {
  if (Reader(text).object(members_, size_)) return true;
  size_ = 0;
  return false;
}

const FlatHeader::Member* FlatHeader::find(std::string_view key) const {
  // A repeated key keeps its last value, as the general reader does.
  for (std::size_t i = size_; i > 0; --i)
    if (members_[i - 1].key == key) return &members_[i - 1];
  return nullptr;
}

Json FlatHeader::to_json() const {
  Json result = Json::object();
  auto& members = result.get_ref<Json::object_t&>();
  for (std::size_t i = 0; i < size_; ++i)
    members.insert_or_assign(std::string(members_[i].key), member_value(members_[i]));
  return result;
}

std::string_view header_request_id_view(const FlatHeader& header) {
  const auto* member = header.find("requestId");
  return member && member->kind == FlatHeader::Kind::kString ? member->text : std::string_view{};
}

zolt::Result<std::string_view> require_str_view(const FlatHeader& header, std::string_view key) {
  const auto* member = header.find(key);
  if (member && member->kind == FlatHeader::Kind::kString && !member->text.empty())
    return member->text;
  return zolt::Error::format("missing {}", key);
}

namespace detail {

std::optional<Json> read_flat_header(std::string_view text) {
  FlatHeader header;
  if (!header.read(text)) return std::nullopt;
  return header.to_json();
}

}  // namespace detail
}  // namespace zolt::protocol
