/*
 * Reads string members from parsed headers and supplies the wall clock in milliseconds. The owning
 * variants copy what the view variants find, so the lookup rules live in one place.
 */
#include <chrono>

#include "protocol/protocol.h"

namespace zolt::protocol {

std::string header_request_id(const Json& header) {
  return std::string(header_request_id_view(header));
}

std::string_view header_request_id_view(const Json& header) {
  if (!header.is_object()) return {};
  auto it = header.find("requestId");
  if (it == header.end() || !it->is_string()) return {};
  // Points into the header's own string, so it is valid only while that member lives unchanged.
  return it->get_ref<const std::string&>();
}

zolt::Result<std::string> require_str_field(const Json& object, std::string_view key) {
  auto text = require_str_view(object, key);
  if (!text.ok()) return std::move(text).error();
  return std::string(text.value());
}

zolt::Result<std::string_view> require_str_view(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) return std::string_view(text);
    }
  }
  return zolt::Error::format("missing {}", key);
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Cast to unsigned, a negative count would wrap: -1 ms would become 2^64 - 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace zolt::protocol
