// Private to the topics module: the recent publications a repeat is recognised by, keyed by
// publisher identity and publisher sequence.
//
// The table holds every publication of the de-duplication window: millions of entries at a steady
// rate of publishes, nearly every one looked up once and never met again. A publisher numbers its
// publications one after the other, so each publisher keeps a run: its entries in an array by
// sequence, from the oldest it still holds. Recording the next sequence appends to that array, a
// look-up reads one entry beside the last, and expiry takes entries off the front; no entry is
// hashed or placed at random in a table that grows through the window, each new page of it a
// fault. What does not continue the run (a sequence sent again after it expired, one filling a
// gap, one far ahead or behind) goes to the scattered table, which takes any order.
//
// Locks: a shard's lock, then the scattered table's own (never the other way).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "topics/scattered_table.h"
#include "topics/topics.h"

namespace zolt::topics {

class DedupTable {
 public:
  using Key = DedupKey;
  using First = DedupFirst;

  explicit DedupTable(Instant::duration window);
  ~DedupTable();
  DedupTable(const DedupTable&) = delete;
  DedupTable& operator=(const DedupTable&) = delete;

  static Key key_of(const Publisher& publisher);

  // The publication recorded under `key` within the window ending at `now`.
  std::optional<First> find(const Key& key, Instant now);
  // Records `first` under `key` at `now` unless the key is there already; then returns the
  // earlier publication and records nothing.
  std::optional<First> record(Key&& key, First first, Instant now);
  // Entries within the window ending at `now`.
  std::size_t size(Instant now);
  // Purges every shard, at most once a second: a publisher that stopped still lets its expired
  // entries go.
  void sweep_if_due(Instant now);

 private:
  struct Entry {
    Instant at;
    First first;  // log null: no entry for this sequence
  };
  // A run's array. A publisher identity may be new for every publication (the publisher session
  // id is the client's to choose), so a lone entry is kept in place: an array costs a block of
  // entries at once.
  class Entries {
   public:
    bool empty() const { return size() == 0; }
    std::size_t size() const { return many_ ? many_->size() : (one_ ? 1 : 0); }
    Entry& operator[](std::size_t i) { return many_ ? (*many_)[i] : *one_; }
    const Entry& front() const { return many_ ? many_->front() : *one_; }
    void pop_front();
    // `gaps` entries for sequences skipped, then `entry`.
    void push_back(std::size_t gaps, const Entry& entry);

   private:
    std::optional<Entry> one_;                 // the only one, while `many_` is null
    std::unique_ptr<std::deque<Entry>> many_;  // a deque's elements stay put as it grows
  };
  // One publisher's entries for sequences `base`, `base` + 1, …, recorded in that order, so that
  // their instants rise along the array and the expired ones sit at its front.
  struct Run {
    std::uint64_t base = 0;
    Entries entries;       // the front one, if any, is an entry
    std::size_t live = 0;  // entries; the others are gaps
    // The sequences this publisher has in the scattered table lie within [low, high]; none once
    // the newest of them, recorded at `scattered_at`, has left the window.
    std::optional<Instant> scattered_at;
    std::uint64_t scattered_low = 0;
    std::uint64_t scattered_high = 0;
  };
  // Runs are found by the identity's hash, computed once per publication.
  struct IdentityView {
    std::string_view text;
    std::size_t hash;
  };
  struct IdentityHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
    std::size_t operator()(const IdentityView& view) const { return view.hash; }
  };
  struct IdentityEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const IdentityView& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const IdentityView& b) const { return a == b.text; }
  };
  using Runs = std::unordered_map<std::string, Run, IdentityHash, IdentityEqual>;

  static constexpr int kShardBits = 6;
  struct alignas(64) Shard {
    std::mutex mutex;
    Runs runs;  // guarded by mutex
  };

  Shard& shard_of(const Key& key);
  bool expired(const Entry& entry, Instant now) const { return now - entry.at > window_; }
  bool scattered_live(const Run& run, Instant now) const;
  // Takes expired entries and gaps off the front of the run.
  void drop_expired(Run& run, Instant now) const;
  // Requires: the run's shard lock held.
  std::optional<First> record_scattered(Run& run, Key&& key, First first, Instant now);

  const Instant::duration window_;
  std::unique_ptr<Shard[]> shards_;
  ScatteredTable scattered_;
  std::atomic<Instant::rep> next_sweep_;
};

}  // namespace zolt::topics
