// The capture's own form of a LogEntry: every text in one buffer and the fields as spans of it,
// sorted by name with repeats removed. Building one, copying it into the ring and handing it to
// the writer reuse buffers instead of allocating a node and two strings per field.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event.h"
#include "log_store/log_store.h"

namespace zolt::log_store {

struct PackedEntry {
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  unsigned __int128 timestampMs = 0;
  std::string text;  // valid UTF-8 when packed from an event
  Span level;
  Span target;
  Span message;
  std::vector<std::pair<Span, Span>> fields;  // name, value; byte-wise name order, no repeats
  // Bit i (of the first 64 fields): the name and the value of fields[i] are events::is_plain_text,
  // known when the event was packed, so their stored line copies them without a look.
  std::uint64_t plain_fields = 0;

  std::string_view view(Span span) const { return {text.data() + span.offset, span.size}; }
  // Member by member: the ring and the channel swap entries under their lock, where the generic
  // swap's three moves cost more than the swap itself.
  void swap(PackedEntry& other) noexcept {
    std::swap(timestampMs, other.timestampMs);
    text.swap(other.text);
    std::swap(level, other.level);
    std::swap(target, other.target);
    std::swap(message, other.message);
    fields.swap(other.fields);
    std::swap(plain_fields, other.plain_fields);
  }
};

// Packs one event into `out`, reusing its buffers: fields rendered and redacted, texts made valid
// UTF-8, the message taken from a later field named "message" if there is one.
void pack_event(PackedEntry& out, const events::Event& event,
                std::chrono::system_clock::time_point now);
// The same, with the fields' values rendered already (events::render_fields).
void pack_event(PackedEntry& out, const events::Event& event,
                std::span<const events::RenderedValue> values,
                std::chrono::system_clock::time_point now);
void pack_entry(PackedEntry& out, const LogEntry& entry);
LogEntry unpack_entry(const PackedEntry& packed);
// The stored line of the entry, without its line feed, appended to `out`;
// `LogEntry::to_stored_line` of its unpacked form, for text that is valid UTF-8.
void append_stored_line(std::string& out, const PackedEntry& packed);
// A lower bound of that line's length from the spans' sizes alone, without rendering it: escapes
// only lengthen a text, so it is exact when no text needs one.
std::size_t stored_line_bound(const PackedEntry& packed);

// The most recent entries, oldest first, in slots that keep their buffers. Each thread takes its
// entries into a lane of its own: the buffers a taken entry hands back are then ones the same
// thread wrote last, not another core's, which the next event is packed into. The lanes together
// hold the newest `bound` entries; a lane reuses the slots of its entries that fell out of them.
// Not thread-safe: the store guards it with one lock.
class PackedRing {
 public:
  explicit PackedRing(std::size_t bound) : bound_(bound) {}
  // Takes the entry in as the newest: its contents are swapped with a slot's, so `entry` comes
  // back holding that slot's old buffers (or nothing) to reuse.
  void take(PackedEntry& entry);
  std::size_t size() const { return taken_ < bound_ ? taken_ : bound_; }
  // The newest size() entries, oldest first.
  template <typename Fn>
  void for_each(Fn fn) const {
    std::vector<std::pair<std::uint64_t, const PackedEntry*>> entries;
    for (const Lane& lane : lanes_) lane.collect(oldest_kept(), entries);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, entry] : entries) fn(*entry);
  }

 private:
  // Enough for the workers of a common machine to have one each; other threads share them.
  static constexpr std::size_t kLanes = 8;

  // One lane's entries, oldest first, each with its place in the order of all takes.
  struct Lane {
    std::vector<PackedEntry> slots;
    std::vector<std::uint64_t> orders;
    std::size_t head = 0;
    std::size_t size = 0;

    void drop_before(std::uint64_t order);
    void push(PackedEntry& entry, std::uint64_t order, std::size_t bound);
    void collect(std::uint64_t from,
                 std::vector<std::pair<std::uint64_t, const PackedEntry*>>& out) const {
      for (std::size_t i = 0; i < size; ++i) {
        const std::size_t at = (head + i) % slots.size();
        if (orders[at] >= from) out.emplace_back(orders[at], &slots[at]);
      }
    }
  };

  std::uint64_t oldest_kept() const { return taken_ - size(); }

  std::size_t bound_;
  std::uint64_t taken_ = 0;  // entries ever taken; the next one's order
  std::array<Lane, kLanes> lanes_;
};

}  // namespace zolt::log_store
