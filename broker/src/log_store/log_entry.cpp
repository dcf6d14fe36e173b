#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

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

// The members in their stored order; `for_each_field(emit)` calls emit(name, value) in key order,
// and is called twice: once to size the line, once to write it. The line is written in place into
// room for every text escaped at its longest, then cut to what was written.
template <typename ForEachField>
void append_line(std::string& line, unsigned __int128 timestamp_ms, std::string_view level,
                 std::string_view target, std::string_view message, ForEachField for_each_field) {
  constexpr std::string_view kHead = "{\"timestampMs\":";
  constexpr std::string_view kLevel = ",\"level\":";
  constexpr std::string_view kTarget = ",\"target\":";
  constexpr std::string_view kMessage = ",\"message\":";
  constexpr std::string_view kFields = ",\"fields\":{";
  std::size_t bound = kHead.size() + 40 + kLevel.size() + kTarget.size() + kMessage.size() +
                      kFields.size() + 2 + json_string_bound(level.size()) +
                      json_string_bound(target.size()) + json_string_bound(message.size());
  for_each_field([&bound](std::string_view name, std::string_view value) {
    bound += 2 + json_string_bound(name.size()) + json_string_bound(value.size());
  });
  const std::size_t at = line.size();
  line.resize(at + bound);
  char* const begin = line.data();
  char* p = begin + at;
  const auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put(kHead);
  p = write_decimal(p, timestamp_ms);
  put(kLevel);
  p = write_json_string(p, level);
  put(kTarget);
  p = write_json_string(p, target);
  put(kMessage);
  p = write_json_string(p, message);
  put(kFields);
  bool first = true;
  for_each_field([&](std::string_view name, std::string_view value) {
    if (!first) *p++ = ',';
    first = false;
    p = write_json_string(p, name);
    *p++ = ':';
    p = write_json_string(p, value);
  });
  *p++ = '}';
  *p++ = '}';
  line.resize(static_cast<std::size_t>(p - begin));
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
    for (const auto& [name, value] : fields) emit(name, value);
  });
  return line;
}

void append_stored_line(std::string& out, const PackedEntry& packed) {
  append_line(out, packed.timestampMs, packed.view(packed.level), packed.view(packed.target),
              packed.view(packed.message), [&packed](auto emit) {
                for (const auto& [name, value] : packed.fields) {
                  emit(packed.view(name), packed.view(value));
                }
              });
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
