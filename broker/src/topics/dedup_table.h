// Private to the topics module: the recent publications a repeat is recognised by, keyed by
// publisher identity and publisher sequence.
//
// The table holds every publication of the de-duplication window: millions of entries at a steady
// rate of publishes. One hash map would rehash them all in one step, inside an append and under
// the topic's lock (30 ms at ninety thousand entries, seconds at millions), and one lock would be
// met by every publisher on every topic. So the table is split by the key's hash into shards, each
// with its own lock and its own expiry order, and each shard into maps that grow on their own: a
// rehash moves a few thousandth of the entries, and publishers rarely meet on a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "topics/topics.h"

namespace zolt::topics {

class DedupTable {
 public:
  // A publication's key, with its hash computed once for the lookup, the record and the purge.
  struct Key {
    std::string text;
    std::size_t hash = 0;
  };
  // What a repeat is answered with: the first publication's log (logs live as long as the
  // store) and its topic sequence.
  struct First {
    const TopicLog* log;
    std::uint64_t sequence;
  };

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
  // Purges every shard, at most once a second: a shard no append looks in still lets its expired
  // entries go.
  void sweep_if_due(Instant now);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept { return key.hash; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const noexcept {
      return a.hash == b.hash && a.text == b.text;
    }
  };
  using Map = std::unordered_map<Key, First, KeyHash, KeyEqual>;
  static constexpr int kShardBits = 6;
  static constexpr int kMapBits = 6;

  struct alignas(64) Shard {
    std::mutex mutex;
    std::array<Map, std::size_t{1} << kMapBits> maps;  // guarded by mutex
    // Keys in the order they were recorded (map nodes never move), so expired ones sit at the
    // front. Guarded by mutex.
    std::deque<std::pair<Instant, const Key*>> order;
  };

  Shard& shard_of(std::size_t hash);
  static Map& map_of(Shard& shard, std::size_t hash);
  // Requires: shard.mutex held.
  void purge(Shard& shard, Instant now);

  const Instant::duration window_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<Instant::rep> next_sweep_;
};

}  // namespace zolt::topics
