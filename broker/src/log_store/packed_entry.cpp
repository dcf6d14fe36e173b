#include "log_store/packed_entry.h"

#include "common/text.h"

namespace zolt::log_store {
namespace {

using Span = PackedEntry::Span;

// Client input reaches events verbatim; repairing it here keeps every day file valid UTF-8, so
// neither the query nor the next start-up can be made to fail by it.
Span append_valid(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  if (is_valid_utf8(text)) {
    out += text;
  } else {
    out += to_valid_utf8(text);
  }
  return {start, out.size() - start};
}

// Repairs, in place, what was just rendered at the end of `out`.
Span repair_tail(std::string& out, std::size_t start) {
  const std::string_view tail = std::string_view(out).substr(start);
  if (!is_valid_utf8(tail)) {
    std::string repaired = to_valid_utf8(tail);
    out.resize(start);
    out += repaired;
  }
  return {start, out.size() - start};
}

}  // namespace

void pack_event(PackedEntry& out, const events::Event& event,
                std::chrono::system_clock::time_point now) {
  std::string& text = out.text;
  text.clear();
  out.fields.clear();
  out.timestampMs = timestamp_ms(now);
  out.level = append_valid(text, events::level_name(event.level));
  out.target = append_valid(text, event.target);
  out.message = append_valid(text, event.message);
  for (const auto& field : event.fields) {
    const Span name = append_valid(text, field.name);
    Span value;
    if (field.sensitive) {
      value = append_valid(text, events::kRedacted);
    } else if (const auto* view = std::get_if<std::string_view>(&field.value)) {
      value = append_valid(text, *view);
    } else {
      const std::size_t start = text.size();
      events::append_rendered_value(text, field.value);
      value = repair_tail(text, start);
    }
    // A field named "message" replaces the message, as any later field replaces an earlier one.
    if (out.view(name) == "message") {
      out.message = value;
    } else {
      out.fields.emplace_back(name, value);
    }
  }
  // Insertion sort: a handful of fields, equal names kept in emission order, no allocation.
  auto& fields = out.fields;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto moving = fields[i];
    std::size_t j = i;
    while (j > 0 && out.view(moving.first) < out.view(fields[j - 1].first)) {
      fields[j] = fields[j - 1];
      --j;
    }
    fields[j] = moving;
  }
  // Of equal names the later value wins.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && out.view(fields[i].first) == out.view(fields[i + 1].first)) {
      continue;
    }
    fields[kept++] = fields[i];
  }
  fields.resize(kept);
}

void pack_entry(PackedEntry& out, const LogEntry& entry) {
  auto append = [&out](std::string_view text) {
    const std::size_t start = out.text.size();
    out.text += text;
    return Span{start, text.size()};
  };
  out.text.clear();
  out.fields.clear();
  out.timestampMs = entry.timestampMs;
  out.level = append(entry.level);
  out.target = append(entry.target);
  out.message = append(entry.message);
  for (const auto& [name, value] : entry.fields) {
    const Span n = append(name);
    out.fields.emplace_back(n, append(value));
  }
}

LogEntry unpack_entry(const PackedEntry& packed) {
  LogEntry entry;
  entry.timestampMs = packed.timestampMs;
  entry.level = packed.view(packed.level);
  entry.target = packed.view(packed.target);
  entry.message = packed.view(packed.message);
  for (const auto& [name, value] : packed.fields) {
    entry.fields.emplace_hint(entry.fields.end(), packed.view(name), packed.view(value));
  }
  return entry;
}

void PackedRing::push(const PackedEntry& entry) {
  if (size_ == slots_.size()) {
    slots_[head_] = entry;
    head_ = (head_ + 1) % slots_.size();
  } else {
    slots_[(head_ + size_) % slots_.size()] = entry;
    ++size_;
  }
}

}  // namespace zolt::log_store
