// The answers' exact bytes and the JSON and page answers.
#include <fmt/format.h>

#include "portal/http.h"
#include "portal/page.h"

namespace zolt::portal {

// Builds answers and turns their status and headers into wire text. The builders fill a
// PortalResponse, and response_head later derives the status line and Content-Length from it, with
// the phrase chosen here; the body is sent separately by the caller. Unlisted codes still get a
// phrase, so the status line is complete for any number.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// Content-Length is taken from the body as it is now, so the body must be final. Header names and
// values are written unescaped and must contain no line breaks.
std::string response_head(const PortalResponse& response) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\n",
      response.status, reason_phrase(response.status), response.body.size());
  for (const auto& [name, value] : response.headers)
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

PortalResponse json_response(std::uint16_t status, const Json& value) {
  PortalResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  auto text = write_compact_json(value);
  // The fallback is a fixed literal, so this path cannot fail a second time.
  response.body = text.ok() ? std::move(text).value() : R"({"error":"serialization failure"})";
  return response;
}

PortalResponse error_response(std::uint16_t status, std::string_view message) {
  return json_response(status, Json{{"error", message}});
}

// The status is left at the 200 that PortalResponse starts with.
PortalResponse portal_page_response() {
  PortalResponse response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // Only the page gets these: a framed or injected page is the risk, and API answers keep
  // their bytes.
  response.headers.emplace_back("Content-Security-Policy", admin_page_policy());
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.body = admin_page_html();
  return response;
}

}  // namespace zolt::portal
