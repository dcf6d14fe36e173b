// The portal's HTTP exchange without a socket: the request and response types the routes work
// with, the head parser and request reader over bytes (so they can be tested by table and
// fuzzed), query and percent decoding, and the exact response bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace zolt::portal {

inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxHeadBytes = 1'048'576;  // bytes held before CR LF CR LF
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;  // Content-Length, itself allowed

// One parsed request.
struct PortalRequest {
  std::string method;  // first word of the request line; compared case-sensitively
  std::string path;    // the target before its first "?", not decoded
  std::map<std::string, std::string> query;    // decoded pairs; a later key wins
  std::map<std::string, std::string> headers;  // names lower-cased; trimmed; a later line wins
  std::string body;                            // exactly Content-Length bytes
  bool is_tls = false;
  std::string remote;          // the peer as "192.0.2.7:50123" or "[2001:db8::1]:50123"
  std::string remote_address;  // its address alone, an IPv4-mapped one as IPv4

  // The header's value, or none.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// One answer. `headers` follow the fixed lines in list order.
struct PortalResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// ---- Parsing -----------------------------------------------------------------------------

// The request line and header lines of a head block (the bytes before CR LF CR LF). Fails with
// "portal header is not UTF-8". Leaves `body` empty.
Result<PortalRequest> parse_request_head(std::string_view head);

// A decimal u64 with an optional leading "+"; none for anything else (empty, sign alone, "-1",
// "1e3", overflow).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "a=1&b=x+y" into decoded pairs; pieces without "=" are skipped; a later key wins.
std::map<std::string, std::string> parse_query(std::string_view text);
// "+" to space, "%hh" to its byte, a "%" without two hex digits to "%" (eating up to two
// characters after it); the result made valid UTF-8 with U+FFFD.
std::string percent_decode(std::string_view text);

// Collects one request from the bytes of a connection, as they arrive.
class RequestReader {
 public:
  enum class Progress { kNeedMore, kComplete };

  RequestReader() { buffer_.reserve(kReadChunk); }

  // Appends bytes read. Fails with "portal request too large" (more than kMaxHeadBytes held
  // without the terminator, tested before the search), "portal header is not UTF-8" or "portal
  // body too large". After a failure or kComplete, feed no more.
  Result<Progress> feed(std::string_view bytes);
  // True once the head is parsed: the peer closing now means "portal request body ended early";
  // before, the peer closing ends the connection without a word.
  bool in_body() const { return head_end_.has_value(); }
  // The request, after kComplete. Bytes after the body are dropped.
  PortalRequest take();

 private:
  std::string buffer_;
  std::optional<std::size_t> head_end_;  // index of CR LF CR LF
  std::size_t body_length_ = 0;
  PortalRequest request_;
};

// ---- Answers -----------------------------------------------------------------------------

// "OK", "Created", "No Content", "Bad Request", "Unauthorized", "Forbidden", "Not Found"; "Error"
// for every other code.
std::string_view reason_phrase(std::uint16_t status);
// The status line, Content-Length, "Connection: close", "X-Content-Type-Options: nosniff", the
// response's own headers and the empty line.
std::string response_head(const PortalResponse& response);

// Content-Type "application/json; charset=utf-8" and the compact, key-sorted JSON text; a value
// that cannot be written gives {"error":"serialization failure"} under the same status.
PortalResponse json_response(std::uint16_t status, const Json& value);
// json_response with {"error": message}.
PortalResponse error_response(std::uint16_t status, std::string_view message);
// 200, Content-Type "text/html; charset=utf-8" and the administration page.
PortalResponse portal_page_response();

}  // namespace zolt::portal
