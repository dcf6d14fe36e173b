#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "common/event.h"
#include "common/json.h"
#include "common/text.h"
#include "log_store/packed_entry.h"
#include "log_store/store_internal.h"

namespace zolt::log_store {
namespace {

// The decimal digits of a timestamp at `out` (room for 40), returning their end.
char* write_decimal(char* out, unsigned __int128 v) {
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    // Nearly every value fits 64 bits, where a division is one instruction instead of a call.
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
      auto small = static_cast<std::uint64_t>(v);
      do {
        *--p = static_cast<char>('0' + small % 10);
        small /= 10;
      } while (small != 0);
      break;
    }
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (true);
  const auto n = static_cast<std::size_t>(buf + sizeof buf - p);
  std::memcpy(out, p, n);
  return out + n;
}

constexpr std::string_view kHead = "{\"timestampMs\":";
constexpr std::string_view kLevel = ",\"level\":";
constexpr std::string_view kTarget = ",\"target\":";
constexpr std::string_view kMessage = ",\"message\":";
constexpr std::string_view kFields = ",\"fields\":{";

// The line's length besides its texts' literals: member names, the timestamp, the fields' colons
// and commas, the closing braces.
std::size_t frame_size(std::size_t digit_count, std::size_t fields) {
  return kHead.size() + digit_count + kLevel.size() + kTarget.size() + kMessage.size() +
         kFields.size() + (fields == 0 ? 0 : 2 * fields - 1) + 2;
}

// The members in their stored order; `for_each_field(emit)` calls emit(name, value, plain) in key
// order, and is called twice: once to size the line, once to write it. The first pass measures
// every text exactly, so that the line grows by what it will hold (and no more is zeroed), and a
// text that needs no escape is copied in the second without being scanned again. `plain`: both
// texts are known to need none.
template <typename ForEachField>
void append_line(std::string& line, unsigned __int128 timestamp_ms, std::string_view level,
                 std::string_view target, std::string_view message, ForEachField for_each_field) {
  // The exact size of each text's literal, in the order they are written.
  thread_local std::vector<std::size_t> sizes;
  sizes.clear();
  std::size_t texts = 0;
  const auto measure = [&texts](std::string_view text, bool plain) {
    const std::size_t size = plain ? text.size() + 2 : json_string_size(text);
    sizes.push_back(size);
    texts += size;
  };
  measure(level, false);
  measure(target, false);
  measure(message, false);
  std::size_t fields = 0;
  for_each_field([&](std::string_view name, std::string_view value, bool plain) {
    measure(name, plain);
    measure(value, plain);
    ++fields;
  });
  char digits[40];
  const std::size_t digit_count =
      static_cast<std::size_t>(write_decimal(digits, timestamp_ms) - digits);
  const std::size_t size = frame_size(digit_count, fields) + texts;
  const std::size_t at = line.size();
  line.resize(at + size);
  char* p = line.data() + at;
  const auto put = [&p](std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  std::size_t next = 0;
  const auto put_string = [&](std::string_view text) {
    if (sizes[next++] == text.size() + 2) {
      *p++ = '"';
      put(text);
      *p++ = '"';
    } else {
      p = write_json_string(p, text);
    }
  };
  put(kHead);
  put(std::string_view(digits, digit_count));
  put(kLevel);
  put_string(level);
  put(kTarget);
  put_string(target);
  put(kMessage);
  put_string(message);
  put(kFields);
  bool first = true;
  for_each_field([&](std::string_view name, std::string_view value, bool) {
    if (!first) *p++ = ',';
    first = false;
    put_string(name);
    *p++ = ':';
    put_string(value);
  });
  *p++ = '}';
  *p++ = '}';
  assert(p == line.data() + line.size());
}

}  // namespace

Result<std::string> LogEntry::to_stored_line() const {
  const bool valid = is_valid_utf8(level) && is_valid_utf8(target) && is_valid_utf8(message) &&
                     std::all_of(fields.begin(), fields.end(), [](const auto& f) {
                       return is_valid_utf8(f.first) && is_valid_utf8(f.second);
                     });
  if (!valid) {
    return Error("text is not valid UTF-8").context("serialize retained log event");
  }
  std::string line;
  append_line(line, timestampMs, level, target, message, [this](auto emit) {
    for (const auto& [name, value] : fields) emit(name, value, false);
  });
  return line;
}

void append_stored_line(std::string& out, const PackedEntry& packed) {
  append_line(out, packed.timestampMs, packed.view(packed.level), packed.view(packed.target),
              packed.view(packed.message), [&packed](auto emit) {
                for (std::size_t i = 0; i < packed.fields.size(); ++i) {
                  const auto& [name, value] = packed.fields[i];
                  const bool plain = i < 64 && (packed.plain_fields >> i & 1) != 0;
                  emit(packed.view(name), packed.view(value), plain);
                }
              });
}

std::size_t stored_line_bound(const PackedEntry& packed) {
  // Each text's literal is its bytes between two quotes, or longer for escapes.
  std::size_t texts = packed.level.size + packed.target.size + packed.message.size + 6;
  for (const auto& [name, value] : packed.fields) texts += name.size + value.size + 4;
  char digits[40];
  const auto digit_count =
      static_cast<std::size_t>(write_decimal(digits, packed.timestampMs) - digits);
  return frame_size(digit_count, packed.fields.size()) + texts;
}

std::optional<LogEntry> LogEntry::from_json(std::string_view line) {
  // The reader keeps the last of two equal keys; a member given twice must instead make the line
  // unreadable, so the top-level keys are watched as they are parsed.
  std::set<std::string> seen;
  bool duplicate = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  Json value = Json::parse(line.begin(), line.end(), watch, /*allow_exceptions=*/false);
  if (duplicate || value.is_discarded() || !value.is_object()) return std::nullopt;

  const auto ts = value.find("timestampMs");
  const auto level = value.find("level");
  const auto target = value.find("target");
  const auto message = value.find("message");
  const auto fields = value.find("fields");
  const auto end = value.end();
  if (ts == end || level == end || target == end || message == end || fields == end) {
    return std::nullopt;
  }
  // The reader turns integers beyond 64 bits into floats; such a line is passed over, since its
  // portal form could not carry the value anyway.
  if (!ts->is_number_unsigned() && !(ts->is_number_integer() && ts->get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  if (!level->is_string() || !target->is_string() || !message->is_string() ||
      !fields->is_object()) {
    return std::nullopt;
  }
  LogEntry entry;
  entry.timestampMs = ts->get<std::uint64_t>();
  entry.level = level->get<std::string>();
  entry.target = target->get<std::string>();
  entry.message = message->get<std::string>();
  for (const auto& [name, field] : fields->items()) {
    if (!field.is_string()) return std::nullopt;
    entry.fields.emplace(name, field.get<std::string>());
  }
  return entry;
}

Result<Json> LogEntry::to_json() const {
  if (timestampMs > std::numeric_limits<std::uint64_t>::max()) {
    return Error("retained log timestamp does not fit 64 bits");
  }
  Json out = Json::object();
  out["timestampMs"] = static_cast<std::uint64_t>(timestampMs);
  out["level"] = level;
  out["target"] = target;
  out["message"] = message;
  Json object = Json::object();
  for (const auto& [name, value] : fields) object[name] = value;
  out["fields"] = std::move(object);
  return out;
}

LogEntry make_log_entry(const events::Event& event, std::chrono::system_clock::time_point now) {
  PackedEntry packed;
  pack_event(packed, event, now);
  return unpack_entry(packed);
}

}  // namespace zolt::log_store
