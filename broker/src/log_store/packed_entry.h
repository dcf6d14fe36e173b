// The capture's own form of a LogEntry: every text in one buffer and the fields as spans of it,
// sorted by name with repeats removed. Building one, copying it into the ring and handing it to
// the writer reuse buffers instead of allocating a node and two strings per field.
#pragma once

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

// The most recent entries, oldest first, in a fixed set of slots that keep their buffers.
class PackedRing {
 public:
  explicit PackedRing(std::size_t bound) : slots_(bound) {}
  // Takes the entry in, over the oldest one when the ring is full: its contents are swapped with
  // the slot's, so `entry` comes back holding that slot's old buffers (or nothing) to reuse.
  void take(PackedEntry& entry);
  std::size_t size() const { return size_; }
  template <typename Fn>
  void for_each(Fn fn) const {
    for (std::size_t i = 0; i < size_; ++i) fn(slots_[(head_ + i) % slots_.size()]);
  }

 private:
  std::vector<PackedEntry> slots_;
  std::size_t head_ = 0;  // the oldest entry
  std::size_t size_ = 0;
};

}  // namespace zolt::log_store
