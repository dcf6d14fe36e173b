#include "topics/dedup_table.h"

#include <charconv>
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

// Session id, client id, user name and sequence, each part fenced by a zero byte.
DedupTable::Key DedupTable::key_of(const Publisher& publisher) {
  const std::string_view client = publisher.client_id ? *publisher.client_id : std::string_view{};
  Key key;
  std::string& text = key.text;
  text.reserve(publisher.session_id.size() + client.size() + publisher.username.size() + 23);
  text.append(publisher.session_id).push_back('\0');
  text.append(client).push_back('\0');
  text.append(publisher.username).push_back('\0');
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, publisher.sequence).ptr;
  text.append(digits, end);
  key.hash = std::hash<std::string_view>{}(text);
  return key;
}

// The top bits choose the shard and the map within it; each map takes its buckets from the hash
// modulo a prime, which the shared top bits do not bias.
DedupTable::Shard& DedupTable::shard_of(std::size_t hash) {
  return shards_[hash >> (kHashBits - kShardBits)];
}

DedupTable::Map& DedupTable::map_of(Shard& shard, std::size_t hash) {
  return shard.maps[(hash >> (kHashBits - kShardBits - kMapBits)) & ((1u << kMapBits) - 1)];
}

void DedupTable::purge(Shard& shard, Instant now) {
  while (!shard.order.empty() && now - shard.order.front().first > window_) {
    const Key& key = *shard.order.front().second;
    Map& map = map_of(shard, key.hash);
    // By iterator: `key` is the stored key itself.
    if (auto it = map.find(key); it != map.end()) map.erase(it);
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
  const Map& map = map_of(shard, key.hash);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<DedupTable::First> DedupTable::record(Key&& key, First first, Instant now) {
  Shard& shard = shard_of(key.hash);
  std::lock_guard lock(shard.mutex);
  Map& map = map_of(shard, key.hash);
  auto [it, inserted] = map.try_emplace(std::move(key), first);
  if (!inserted) return it->second;
  shard.order.emplace_back(now, &it->first);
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
