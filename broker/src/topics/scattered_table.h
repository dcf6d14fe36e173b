// Private to the topics module: the publications the de-duplication table could not keep in a
// publisher's run (dedup_table.h), keyed by publisher identity and publisher sequence.
//
// It holds whatever a publisher sent out of order: few entries for a well-behaved publisher, the
// whole window for one whose sequences jump about. One hash map would rehash them all in one
// step, inside an append and under the topic's lock (30 ms at ninety thousand entries, seconds at
// millions), and one lock would be met by every publisher on every topic. So the table is split
// by the key's hash into shards, each with its own lock and its own expiry order, and each shard
// into indexes that grow on their own: a rehash moves a few thousandth of the entries. The
// entries live in their shard's expiry order itself; an index is open-addressed and keeps each
// entry's hash beside its address, so that a look-up of a new key reads one line of slots instead
// of a chain of scattered nodes, and a rehash reads no entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "topics/topics.h"

namespace zolt::topics {

// A publication's key, with its hashes computed once for the lookup, the record and the purge.
struct DedupKey {
  // The publisher: session id, client id and user name, each part fenced by a zero byte.
  std::string identity;
  std::size_t hash = 0;  // of the identity and the sequence
  std::uint64_t sequence = 0;
  std::size_t identity_hash = 0;  // of the identity alone
};

// What a repeat is answered with: the first publication's log (logs live as long as the store)
// and its topic sequence.
struct DedupFirst {
  const TopicLog* log;
  std::uint64_t sequence;
};

class ScatteredTable {
 public:
  using Key = DedupKey;
  using First = DedupFirst;

  explicit ScatteredTable(Instant::duration window);
  ~ScatteredTable();
  ScatteredTable(const ScatteredTable&) = delete;
  ScatteredTable& operator=(const ScatteredTable&) = delete;

  // The publication recorded under `key` within the window ending at `now`.
  std::optional<First> find(const Key& key, Instant now);
  // Records `first` under `key` at `now` unless the key is there already; then returns the
  // earlier publication and records nothing.
  std::optional<First> record(Key&& key, First first, Instant now);
  // Entries within the window ending at `now`.
  std::size_t size(Instant now);
  // Purges every shard: a shard no append looks in still lets its expired entries go.
  void sweep(Instant now);

 private:
  // A publisher's identity is kept once per shard for all of its entries there, with how many
  // name it: copied into every entry, it was most of the table's memory, and the table grows by
  // a window's worth of entries, each new page of it a fault.
  using Identities = std::unordered_map<std::string, std::size_t>;
  struct Stored {
    Instant at;
    std::size_t hash;
    Identities::value_type* identity;  // its node lives while an entry names it
    std::uint64_t sequence;
    First first;
  };
  // Linear probing over a power-of-two array of slots, at most half full; removal shifts the
  // following run back, so no slot is ever a tombstone.
  class Index {
   public:
    Stored* find(const Key& key) const;
    // Requires: no entry with the same key is indexed.
    void insert(Stored* entry);
    // Requires: `entry` is indexed.
    void erase(const Stored* entry);

   private:
    struct Slot {
      std::size_t hash = 0;
      Stored* entry = nullptr;  // null: free
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
  };
  static constexpr int kShardBits = 6;
  static constexpr int kMapBits = 6;

  struct alignas(64) Shard {
    std::mutex mutex;
    std::array<Index, std::size_t{1} << kMapBits> maps;  // guarded by mutex
    // The entries in the order they were recorded, so expired ones sit at the front; a deque's
    // elements stay where they are while others come and go. Guarded by mutex.
    std::deque<Stored> order;
    Identities identities;  // guarded by mutex
  };

  Shard& shard_of(std::size_t hash);
  static Index& map_of(Shard& shard, std::size_t hash);
  // Requires: shard.mutex held.
  void purge(Shard& shard, Instant now);

  const Instant::duration window_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace zolt::topics
