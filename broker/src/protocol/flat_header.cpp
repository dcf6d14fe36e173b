#include "protocol/flat_header.h"

#include <cstdint>

namespace zolt::protocol::detail {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Json> object() {
    skip_space();
    if (!take('{')) return std::nullopt;
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    skip_space();
    if (take('}')) return finish(std::move(result));
    for (;;) {
      skip_space();
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      auto value = scalar();
      if (!value) return std::nullopt;
      // A repeated key keeps its last value, as the general reader does.
      members.insert_or_assign(std::string(*key), std::move(*value));
      skip_space();
      if (take('}')) return finish(std::move(result));
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  std::optional<Json> finish(Json result) {
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return result;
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

  std::optional<Json> scalar() {
    if (at_ >= text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Json(std::string(*s));
    }
    if (c >= '0' && c <= '9') return number();
    if (word("true")) return Json(true);
    if (word("false")) return Json(false);
    if (word("null")) return Json(nullptr);
    return std::nullopt;
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // An unsigned integer of at most 19 digits (always below 2^64), without a leading zero; a
  // fraction or exponent after it is left to the general reader.
  std::optional<Json> number() {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits > 19 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      return std::nullopt;
    return Json(value);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Json> read_flat_header(std::string_view text) {
  return Reader(text).object();
}

}  // namespace zolt::protocol::detail
