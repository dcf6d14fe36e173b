#include "topics/scattered_table.h"

#include <limits>
#include <utility>

namespace zolt::topics {
namespace {

constexpr int kHashBits = std::numeric_limits<std::size_t>::digits;

}  // namespace

ScatteredTable::ScatteredTable(Instant::duration window)
    : window_(window), shards_(std::make_unique<Shard[]>(std::size_t{1} << kShardBits)) {}

ScatteredTable::~ScatteredTable() = default;

// The top bits choose the shard and the map within it; each map takes its buckets from the hash
// modulo a prime, which the shared top bits do not bias.
ScatteredTable::Shard& ScatteredTable::shard_of(std::size_t hash) {
  return shards_[hash >> (kHashBits - kShardBits)];
}

ScatteredTable::Index& ScatteredTable::map_of(Shard& shard, std::size_t hash) {
  return shard.maps[(hash >> (kHashBits - kShardBits - kMapBits)) & ((1u << kMapBits) - 1)];
}

// The low bits place an entry in its index; the top bits, which chose the index, are shared by
// all its entries.
ScatteredTable::Stored* ScatteredTable::Index::find(const Key& key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == nullptr) return nullptr;
    if (slot.hash == key.hash && slot.entry->sequence == key.sequence &&
        slot.entry->identity->first == key.identity)
      return slot.entry;
  }
}

void ScatteredTable::Index::insert(Stored* entry) {
  if (2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entry->hash & mask;
  while (slots_[i].entry != nullptr) i = (i + 1) & mask;
  slots_[i] = {entry->hash, entry};
  ++size_;
}

void ScatteredTable::Index::erase(const Stored* entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = entry->hash & mask;
  while (slots_[hole].entry != entry) hole = (hole + 1) & mask;
  // Each later slot of the run moves into the hole unless its home lies cyclically after the
  // hole, up to the slot itself: then the hole would come before where a look-up starts.
  for (std::size_t next = (hole + 1) & mask; slots_[next].entry != nullptr;
       next = (next + 1) & mask) {
    const std::size_t home = slots_[next].hash & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = {};
  --size_;
  // A map the window has emptied gives its slots back.
  if (size_ == 0 && slots_.size() > 64) std::vector<Slot>().swap(slots_);
}

void ScatteredTable::Index::grow() {
  std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == nullptr) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].entry != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void ScatteredTable::purge(Shard& shard, Instant now) {
  while (!shard.order.empty() && now - shard.order.front().at > window_) {
    const Stored& oldest = shard.order.front();
    map_of(shard, oldest.hash).erase(&oldest);
    if (--oldest.identity->second == 0) shard.identities.erase(oldest.identity->first);
    shard.order.pop_front();
  }
}

void ScatteredTable::sweep(Instant now) {
  for (std::size_t i = 0; i < (std::size_t{1} << kShardBits); ++i) {
    std::lock_guard lock(shards_[i].mutex);
    purge(shards_[i], now);
  }
}

std::optional<ScatteredTable::First> ScatteredTable::find(const Key& key, Instant now) {
  Shard& shard = shard_of(key.hash);
  std::lock_guard lock(shard.mutex);
  purge(shard, now);
  const Stored* stored = map_of(shard, key.hash).find(key);
  if (stored == nullptr) return std::nullopt;
  return stored->first;
}

std::optional<ScatteredTable::First> ScatteredTable::record(Key&& key, First first, Instant now) {
  Shard& shard = shard_of(key.hash);
  std::lock_guard lock(shard.mutex);
  purge(shard, now);
  Index& map = map_of(shard, key.hash);
  if (const Stored* stored = map.find(key)) return stored->first;
  // The identity is moved in only when the shard does not hold it yet.
  auto identity = shard.identities.try_emplace(std::move(key.identity), 0).first;
  ++identity->second;
  shard.order.push_back(Stored{now, key.hash, &*identity, key.sequence, first});
  map.insert(&shard.order.back());
  return std::nullopt;
}

std::size_t ScatteredTable::size(Instant now) {
  std::size_t entries = 0;
  for (std::size_t i = 0; i < (std::size_t{1} << kShardBits); ++i) {
    std::lock_guard lock(shards_[i].mutex);
    purge(shards_[i], now);
    entries += shards_[i].order.size();
  }
  return entries;
}

}  // namespace zolt::topics
