// The request head parser, query and percent decoding, and the request reader: pure functions
// over bytes.
#include <charconv>
#include <limits>

#include "common/text.h"
#include "portal/http.h"

namespace zolt::portal {
namespace {

// Builds one PortalRequest out of bytes that arrive in pieces of any size. The reader gathers them
// in a single buffer until the head terminator appears, has the head parsed, which also decodes
// the query, and then waits for the declared number of body bytes. Setting head_end_ is the switch
// from the head phase to the body phase. Parsing is lenient: odd lines and query pieces are
// skipped, and only invalid UTF-8 or excess size is an error.
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The lookup is exact, so a name with capitals finds nothing. The view points into this request
// and must not outlive it.
std::optional<std::string_view> PortalRequest::header(std::string_view lower_case_name) const {
  const auto it = headers.find(std::string(lower_case_name));
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c != '%') {
      bytes.push_back(c);
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // A stray "%" stays, and what was examined after it goes with it.
      bytes.push_back('%');
      // "%zz9" becomes "%9": the "%" is kept, both "z" are skipped. In "a%4" just one character
      // follows, so the minimum is 1 and the result is "a%".
      i += std::min<std::size_t>(2, text.size() - i - 1);
    }
  }
  // Checked on the whole result, not per escape, because one character may come as several
  // escapes: "%C3%A9" is a single "é".
  return to_valid_utf8(bytes);
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" stays part of its key or
// value.
std::map<std::string, std::string> parse_query(std::string_view text) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // For "a=1&b=x+y" the pieces end at 3 and 9, and start then becomes 10, past the size of 9. An
  // empty last piece, as after a trailing "&", has no "=" and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos)
      pairs.insert_or_assign(percent_decode(piece.substr(0, equals)),
                             percent_decode(piece.substr(equals + 1)));
    start = end + 1;
  }
  return pairs;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Overflow shows in `ec`; trailing text shows in `end`, which for "12x" stops before the "x".
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

Result<PortalRequest> parse_request_head(std::string_view head) {
  if (!is_valid_utf8(head)) return Error("portal header is not UTF-8");
  PortalRequest request;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    std::size_t line_end = head.find(kLineEnd, line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + kLineEnd.size();
    if (first) {
      first = false;
      const auto words = split_unicode_whitespace(line);
      if (!words.empty()) request.method = words[0];
      const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
      const std::size_t question = target.find('?');
      // "/a?x=1" gives path "/a" and query x=1. Without a "?" the position is npos and substr
      // takes the whole target.
      request.path = target.substr(0, question);
      if (question != std::string_view::npos)
        request.query = parse_query(target.substr(question + 1));
      continue;
    }
    // The first colon divides, so "Host: a:80" keeps "a:80" as its value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.insert_or_assign(ascii_lower(trim_unicode_whitespace(line.substr(0, colon))),
                                     std::string(trim_unicode_whitespace(line.substr(colon + 1))));
  }
  return request;
}

Result<RequestReader::Progress> RequestReader::feed(std::string_view bytes) {
  const std::size_t searched = buffer_.size();
  buffer_.append(bytes);
  if (!head_end_) {
    // Tested before the search: a read that lifts the buffer over the limit fails even when it
    // also brought the terminator.
    if (buffer_.size() > kMaxHeadBytes) return Error("portal request too large");
    if (buffer_.size() < kHeadEnd.size()) return Progress::kNeedMore;
    // Earlier bytes held no terminator; only one that straddles the old end can be new.
    const std::size_t from = searched >= kHeadEnd.size() - 1 ? searched - (kHeadEnd.size() - 1) : 0;
    // With 10 bytes searched before, the search starts at 7: at most three of the four terminator
    // bytes can be old.
    const std::size_t end = buffer_.find(kHeadEnd, from);
    if (end == std::string::npos) return Progress::kNeedMore;
    auto parsed = parse_request_head(std::string_view(buffer_).substr(0, end));
    if (!parsed.ok()) return std::move(parsed).error();
    request_ = std::move(parsed).value();
    const auto length = request_.header("content-length");
    // `length` is a view into request_, which must therefore be assigned first. An absent or
    // unparsable length counts as 0.
    const std::uint64_t declared = length ? parse_content_length(*length).value_or(0) : 0;
    // Checked before head_end_ is set, so in_body() stays false on this failure, and the sum below
    // works with a small, bounded length.
    if (declared > kMaxBodyBytes) return Error("portal body too large");
    head_end_ = end;
    body_length_ = static_cast<std::size_t>(declared);
  }
  // Also reached in the call that parsed the head, so a request that fits in one read completes at
  // once. With the terminator at 50 and a body of 10, 64 bytes are needed.
  if (buffer_.size() < *head_end_ + kHeadEnd.size() + body_length_) return Progress::kNeedMore;
  return Progress::kComplete;
}

// Needs head_end_ to be set, and moves the request out, so it can be called once.
PortalRequest RequestReader::take() {
  request_.body = buffer_.substr(*head_end_ + kHeadEnd.size(), body_length_);
  return std::move(request_);
}

}  // namespace zolt::portal
