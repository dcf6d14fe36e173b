#include "protocol/flat_header.h"

#include <algorithm>
#include <cstdint>

namespace zolt::protocol {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool object(std::array<FlatHeader::Member, FlatHeader::kMaxMembers>& members, std::size_t& size) {
    size = 0;
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return finish();
    for (;;) {
      skip_space();
      auto key = string();
      if (!key) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (size == members.size()) return false;
      FlatHeader::Member& member = members[size];
      member.key = *key;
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
    return at_ == text_.size();
  }

  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Printable ASCII without escapes only: such a text needs no UTF-8 or escape handling.
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return text_.substr(start, at_++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x7F) return std::nullopt;
      ++at_;
    }
    return std::nullopt;
  }

  bool scalar(FlatHeader::Member& member) {
    using Kind = FlatHeader::Kind;
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      auto s = string();
      if (!s) return false;
      member.kind = Kind::kString;
      member.text = *s;
      return true;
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
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // An unsigned integer of at most 19 digits (always below 2^64), without a leading zero; a
  // fraction or exponent after it is left to the general reader.
  bool number(std::uint64_t& value) {
    const std::size_t start = at_;
    value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits > 19 || (digits > 1 && text_[start] == '0')) return false;
    return !(at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'));
  }

  std::string_view text_;
  std::size_t at_ = 0;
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
