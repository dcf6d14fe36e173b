#include "topics/dedup_table.h"

#include <functional>
#include <limits>
#include <utility>

namespace zolt::topics {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr int kHashBits = std::numeric_limits<std::size_t>::digits;

}  // namespace

DedupTable::DedupTable(Instant::duration window)
    : window_(window),
      shards_(std::make_unique<Shard[]>(std::size_t{1} << kShardBits)),
      next_sweep_(Instant::min().time_since_epoch().count()) {}

DedupTable::~DedupTable() = default;

// Session id, client id and user name, each part fenced by a zero byte, and the sequence.
DedupTable::Key DedupTable::key_of(const Publisher& publisher) {
  const std::string_view client = publisher.client_id ? *publisher.client_id : std::string_view{};
  Key key;
  std::string& text = key.identity;
  text.reserve(publisher.session_id.size() + client.size() + publisher.username.size() + 3);
  text.append(publisher.session_id).push_back('\0');
  text.append(client).push_back('\0');
  text.append(publisher.username).push_back('\0');
  key.sequence = publisher.sequence;
  // Mixed so that the top bits, which choose the shard and the index, and the low bits, which
  // place the entry, both depend on every bit of the sequence.
  std::uint64_t h = std::hash<std::string_view>{}(text) + publisher.sequence * 0x9e3779b97f4a7c15u;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
  key.hash = static_cast<std::size_t>(h ^ (h >> 31));
  return key;
}

// The top bits choose the shard and the map within it; each map takes its buckets from the hash
// modulo a prime, which the shared top bits do not bias.
DedupTable::Shard& DedupTable::shard_of(std::size_t hash) {
  return shards_[hash >> (kHashBits - kShardBits)];
}

DedupTable::Index& DedupTable::map_of(Shard& shard, std::size_t hash) {
  return shard.maps[(hash >> (kHashBits - kShardBits - kMapBits)) & ((1u << kMapBits) - 1)];
}

// The low bits place an entry in its index; the top bits, which chose the index, are shared by
// all its entries.
DedupTable::Stored* DedupTable::Index::find(const Key& key) const {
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

void DedupTable::Index::insert(Stored* entry) {
  if (2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entry->hash & mask;
  while (slots_[i].entry != nullptr) i = (i + 1) & mask;
  slots_[i] = {entry->hash, entry};
  ++size_;
}

void DedupTable::Index::erase(const Stored* entry) {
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

void DedupTable::Index::grow() {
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

void DedupTable::purge(Shard& shard, Instant now) {
  while (!shard.order.empty() && now - shard.order.front().at > window_) {
    const Stored& oldest = shard.order.front();
    map_of(shard, oldest.hash).erase(&oldest);
    if (--oldest.identity->second == 0) shard.identities.erase(oldest.identity->first);
    shard.order.pop_front();
  }
}

void DedupTable::sweep_if_due(Instant now) {
  Instant::rep due = next_sweep_.load(std::memory_order_relaxed);
  const Instant::rep at = now.time_since_epoch().count();
  if (at < due) return;
  // One thread sweeps; the others go on with their own shards.
  const Instant::rep next = (now + kSweepInterval).time_since_epoch().count();
  if (!next_sweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < (std::size_t{1} << kShardBits); ++i) {
    std::lock_guard lock(shards_[i].mutex);
    purge(shards_[i], now);
  }
}

std::optional<DedupTable::First> DedupTable::find(const Key& key, Instant now) {
  Shard& shard = shard_of(key.hash);
  std::lock_guard lock(shard.mutex);
  purge(shard, now);
  const Stored* stored = map_of(shard, key.hash).find(key);
  if (stored == nullptr) return std::nullopt;
  return stored->first;
}

std::optional<DedupTable::First> DedupTable::record(Key&& key, First first, Instant now) {
  Shard& shard = shard_of(key.hash);
  std::lock_guard lock(shard.mutex);
  Index& map = map_of(shard, key.hash);
  if (const Stored* stored = map.find(key)) return stored->first;
  // The identity is moved in only when the shard does not hold it yet.
  auto identity = shard.identities.try_emplace(std::move(key.identity), 0).first;
  ++identity->second;
  shard.order.push_back(Stored{now, key.hash, &*identity, key.sequence, first});
  map.insert(&shard.order.back());
  return std::nullopt;
}

std::size_t DedupTable::size(Instant now) {
  std::size_t entries = 0;
  for (std::size_t i = 0; i < (std::size_t{1} << kShardBits); ++i) {
    std::lock_guard lock(shards_[i].mutex);
    purge(shards_[i], now);
    entries += shards_[i].order.size();
  }
  return entries;
}

}  // namespace zolt::topics
