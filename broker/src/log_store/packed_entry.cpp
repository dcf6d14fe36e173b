#include "log_store/packed_entry.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "common/short_copy.h"
#include "common/text.h"
#include "common/thread_index.h"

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

// A text known to be valid UTF-8.
Span append_plain(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += text;
  return {start, text.size()};
}

// Which emitted fields an entry keeps, in their stored order, for one list of field names. An
// emitting site names the same literals every time, so each thread keeps the orders of the last
// few lists of literal names and knows a list again by the names' addresses.
class FieldOrders {
 public:
  // The order remembered for these names, or none.
  const std::vector<std::uint32_t>* find(std::span<const events::Field> fields) const {
    const Slot& slot = slots_[slot_of(fields)];
    if (slot.names.size() != fields.size()) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (slot.names[i].data() != fields[i].name.data() ||
          slot.names[i].size() != fields[i].name.size()) {
        return nullptr;
      }
    }
    return &slot.order;
  }
  void remember(std::span<const events::Field> fields, const std::vector<std::uint32_t>& order) {
    Slot& slot = slots_[slot_of(fields)];
    slot.names.clear();
    for (const auto& field : fields) slot.names.push_back(field.name);
    slot.order = order;
  }
  // Only lists of literal names are remembered.
  static bool rememberable(std::span<const events::Field> fields) {
    if (fields.empty()) return false;
    for (const auto& field : fields) {
      if (!field.literal) return false;
    }
    return true;
  }

 private:
  struct Slot {
    std::vector<std::string_view> names;
    std::vector<std::uint32_t> order;
  };
  static std::size_t slot_of(std::span<const events::Field> fields) {
    const auto first = reinterpret_cast<std::uintptr_t>(fields.front().name.data());
    const auto last = reinterpret_cast<std::uintptr_t>(fields.back().name.data());
    return (first ^ (last >> 3) ^ fields.size()) % kSlots;
  }
  static constexpr std::size_t kSlots = 8;
  std::array<Slot, kSlots> slots_;
};

}  // namespace

void pack_event(PackedEntry& out, const events::Event& event,
                std::chrono::system_clock::time_point now) {
  thread_local std::string arena;
  thread_local std::vector<events::RenderedValue> values;
  events::render_fields(event, arena, values);
  pack_event(out, event, values, now);
}

namespace {

// The stored order of an event's fields for the names `name_of(i)` gives: byte-wise by name,
// equal names in emission order with the later value kept, and a field named "message" (which
// replaces the message, as any later field replaces an earlier one) last. `rememberable`:
// FieldOrders::rememberable(fields).
template <typename NameOf>
const std::vector<std::uint32_t>& stored_order(std::span<const events::Field> fields,
                                               bool rememberable, NameOf name_of) {
  thread_local FieldOrders orders;
  if (rememberable) {
    if (const std::vector<std::uint32_t>* order = orders.find(fields)) return *order;
  }
  thread_local std::vector<std::uint32_t> found;
  const auto n = static_cast<std::uint32_t>(fields.size());
  found.clear();
  std::optional<std::uint32_t> message;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (name_of(i) == "message") {
      message = i;
    } else {
      found.push_back(i);
    }
  }
  // Insertion sort: a handful of fields, equal names kept in emission order, no allocation.
  for (std::size_t i = 1; i < found.size(); ++i) {
    const std::uint32_t moving = found[i];
    std::size_t j = i;
    while (j > 0 && name_of(moving) < name_of(found[j - 1])) {
      found[j] = found[j - 1];
      --j;
    }
    found[j] = moving;
  }
  // Of equal names the later value wins.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i + 1 < found.size() && name_of(found[i]) == name_of(found[i + 1])) continue;
    found[kept++] = found[i];
  }
  found.resize(kept);
  if (message) found.push_back(*message);  // last: the message, when a field gave one
  if (rememberable) orders.remember(fields, found);
  return found;
}

// An event whose texts need no repair (nearly every one): its text is laid out in stored order
// with one size check, and each piece is copied once, rather than appended piece by piece and
// picked from a list in emission order. False, `out` untouched, for any other.
bool pack_valid_event(PackedEntry& out, const events::Event& event,
                      std::span<const events::RenderedValue> values,
                      std::chrono::system_clock::time_point now) {
  const std::span<const events::Field> fields = event.fields;
  bool literal = !fields.empty();  // FieldOrders::rememberable, in the same pass
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].plain_name || !values[i].valid_utf8) return false;
    literal = literal && fields[i].literal;
  }
  if (!is_valid_utf8(event.target) || !is_valid_utf8(event.message)) return false;
  const std::vector<std::uint32_t>& order =
      stored_order(fields, literal, [&fields](std::uint32_t i) { return fields[i].name; });
  std::size_t count = order.size();
  std::string_view message = event.message;
  if (count != 0 && fields[order[count - 1]].name == "message")
    message = values[order[--count]].text;
  const std::string_view level = events::level_name(event.level);
  std::size_t size = level.size() + event.target.size() + message.size();
  for (std::size_t i = 0; i < count; ++i)
    size += fields[order[i]].name.size() + values[order[i]].text.size();
  out.text.resize(size);
  char* const base = out.text.data();
  std::size_t at = 0;
  const auto put = [base, &at](std::string_view piece) {
    copy_short(base + at, piece.data(), piece.size());
    const Span span{at, piece.size()};
    at += piece.size();
    return span;
  };
  out.timestampMs = timestamp_ms(now);
  out.level = put(level);
  out.target = put(event.target);
  out.message = put(message);
  out.fields.resize(count);
  out.plain_fields = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t field = order[i];
    const Span name = put(fields[field].name);
    out.fields[i] = {name, put(values[field].text)};
    if (i < 64 && values[field].json_plain) out.plain_fields |= std::uint64_t{1} << i;
  }
  return true;
}

}  // namespace

void pack_event(PackedEntry& out, const events::Event& event,
                std::span<const events::RenderedValue> values,
                std::chrono::system_clock::time_point now) {
  if (pack_valid_event(out, event, values, now)) return;
  std::string& text = out.text;
  text.clear();
  out.fields.clear();
  out.timestampMs = timestamp_ms(now);
  out.level = append_plain(text, events::level_name(event.level));
  out.target = append_valid(text, event.target);
  out.message = append_valid(text, event.message);
  // Every field in emission order, the message included: the entry's own list is then picked
  // from it by index.
  thread_local std::vector<std::pair<Span, Span>> emitted;
  thread_local std::vector<unsigned char> plain;
  emitted.clear();
  plain.clear();
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    const events::Field& field = event.fields[i];
    const Span name =
        field.plain_name ? append_plain(text, field.name) : append_valid(text, field.name);
    const events::RenderedValue& value = values[i];
    emitted.emplace_back(
        name, value.valid_utf8 ? append_plain(text, value.text) : append_valid(text, value.text));
    plain.push_back(field.plain_name && value.json_plain);
  }
  // Ordered by the names as stored, after any repair.
  const std::vector<std::uint32_t>& order =
      stored_order(event.fields, FieldOrders::rememberable(event.fields),
                   [&out](std::uint32_t i) { return out.view(emitted[i].first); });
  std::size_t count = order.size();
  if (count != 0 && out.view(emitted[order[count - 1]].first) == "message") {
    out.message = emitted[order[--count]].second;
  }
  out.plain_fields = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out.fields.push_back(emitted[order[i]]);
    if (i < 64 && plain[order[i]]) out.plain_fields |= std::uint64_t{1} << i;
  }
}

void pack_entry(PackedEntry& out, const LogEntry& entry) {
  auto append = [&out](std::string_view text) {
    const std::size_t start = out.text.size();
    out.text += text;
    return Span{start, text.size()};
  };
  out.text.clear();
  out.fields.clear();
  out.plain_fields = 0;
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

void PackedRing::Lane::drop_before(std::uint64_t order) {
  while (size != 0 && orders[head] < order) {
    head = (head + 1) % slots.size();
    --size;
  }
}

void PackedRing::Lane::push(PackedEntry& entry, std::uint64_t order, std::size_t bound) {
  if (size == slots.size()) {
    // Grown only while every entry it holds is among the newest: never past `bound` slots.
    std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(head), slots.end());
    std::rotate(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(head), orders.end());
    head = 0;
    const std::size_t grown = std::min(bound, std::max<std::size_t>(8, 2 * slots.size()));
    slots.resize(grown);
    orders.resize(grown);
  }
  const std::size_t at = (head + size) % slots.size();
  slots[at].swap(entry);
  orders[at] = order;
  ++size;
}

void PackedRing::take(PackedEntry& entry) {
  if (bound_ == 0) return;
  Lane& lane = lanes_[thread_index() % kLanes];
  // The entries this one pushes out of the newest `bound` leave the lane first; a lane shared
  // by several threads still gets its entries in the order of all takes.
  const std::uint64_t order = taken_++;
  lane.drop_before(order + 1 - std::min<std::uint64_t>(order + 1, bound_));
  lane.push(entry, order, bound_);
}

}  // namespace zolt::log_store
