#include "topics/dedup_table.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace zolt::topics {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr int kHashBits = std::numeric_limits<std::size_t>::digits;
// A run steps over at most this many sequences a publisher skipped, and holds no more gaps than
// entries, so a publisher that skips on purpose costs the run at most twice its entries.
constexpr std::uint64_t kMaxGap = 64;

}  // namespace

DedupTable::DedupTable(Instant::duration window)
    : window_(window),
      shards_(std::make_unique<Shard[]>(std::size_t{1} << kShardBits)),
      scattered_(window),
      next_sweep_(Instant::min().time_since_epoch().count()) {}

DedupTable::~DedupTable() = default;

std::size_t DedupTable::IdentityHash::operator()(std::string_view text) const {
  return std::hash<std::string_view>{}(text);
}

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
  key.identity_hash = IdentityHash{}(text);
  // Mixed so that the top bits, which choose the scattered table's shard and index, and the low
  // bits, which place the entry, both depend on every bit of the sequence.
  std::uint64_t h = key.identity_hash + publisher.sequence * 0x9e3779b97f4a7c15u;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
  key.hash = static_cast<std::size_t>(h ^ (h >> 31));
  return key;
}

DedupTable::Shard& DedupTable::shard_of(const Key& key) {
  return shards_[key.identity_hash >> (kHashBits - kShardBits)];
}

void DedupTable::Entries::pop_front() {
  if (!many_) {
    one_.reset();
    return;
  }
  many_->pop_front();
  if (many_->empty()) many_.reset();
}

void DedupTable::Entries::push_back(std::size_t gaps, const Entry& entry) {
  if (!many_ && gaps == 0 && !one_) {
    one_ = entry;
    return;
  }
  if (!many_) {
    many_ = std::make_unique<std::deque<Entry>>();
    if (one_) many_->push_back(*one_);
    one_.reset();
  }
  many_->resize(many_->size() + gaps, Entry{entry.at, {nullptr, 0}});
  many_->push_back(entry);
}

bool DedupTable::scattered_live(const Run& run, Instant now) const {
  return run.scattered_at && now - *run.scattered_at <= window_;
}

void DedupTable::drop_expired(Run& run, Instant now) const {
  while (!run.entries.empty()) {
    const Entry& front = run.entries.front();
    if (front.first.log != nullptr) {
      if (!expired(front, now)) break;
      --run.live;
    }
    run.entries.pop_front();
    ++run.base;
  }
}

std::optional<DedupTable::First> DedupTable::find(const Key& key, Instant now) {
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.runs.find(IdentityView{key.identity, key.identity_hash});
  if (it == shard.runs.end()) return std::nullopt;
  Run& run = it->second;
  drop_expired(run, now);
  const std::uint64_t sequence = key.sequence;
  if (!run.entries.empty() && sequence >= run.base && sequence - run.base < run.entries.size()) {
    const Entry& entry = run.entries[sequence - run.base];
    if (entry.first.log != nullptr && !expired(entry, now)) return entry.first;
  }
  if (scattered_live(run, now) && sequence >= run.scattered_low && sequence <= run.scattered_high)
    return scattered_.find(key, now);
  return std::nullopt;
}

std::optional<DedupTable::First> DedupTable::record(Key&& key, First first, Instant now) {
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.runs.find(IdentityView{key.identity, key.identity_hash});
  if (it == shard.runs.end()) it = shard.runs.try_emplace(key.identity).first;
  Run& run = it->second;
  drop_expired(run, now);
  const std::uint64_t sequence = key.sequence;
  // Appended to the run, unless the scattered table holds it from before.
  auto append = [&](std::uint64_t gap) -> std::optional<First> {
    if (scattered_live(run, now) && sequence >= run.scattered_low &&
        sequence <= run.scattered_high) {
      if (auto earlier = scattered_.find(key, now)) return earlier;
    }
    if (run.entries.empty()) run.base = sequence;
    run.entries.push_back(gap, Entry{now, first});
    ++run.live;
    return std::nullopt;
  };
  if (run.entries.empty()) return append(0);
  if (sequence >= run.base) {
    const std::uint64_t offset = sequence - run.base;
    if (offset < run.entries.size()) {
      Entry& entry = run.entries[offset];
      if (entry.first.log != nullptr) {
        if (!expired(entry, now)) return entry.first;
        // Two appends can record their instants in the other order, so an entry may expire
        // just before the one in front of it.
        entry.first.log = nullptr;
        --run.live;
      }
      // Recorded later than the entries after it, it would break their order.
      return record_scattered(run, std::move(key), first, now);
    }
    const std::uint64_t gap = offset - run.entries.size();
    const std::size_t gaps = run.entries.size() - run.live;
    if (gap <= kMaxGap && gaps + gap <= run.live) return append(gap);
  }
  return record_scattered(run, std::move(key), first, now);
}

std::optional<DedupTable::First> DedupTable::record_scattered(Run& run, Key&& key, First first,
                                                              Instant now) {
  const std::uint64_t sequence = key.sequence;
  auto earlier = scattered_.record(std::move(key), first, now);
  if (earlier) return earlier;
  if (scattered_live(run, now)) {
    run.scattered_low = std::min(run.scattered_low, sequence);
    run.scattered_high = std::max(run.scattered_high, sequence);
  } else {
    run.scattered_low = run.scattered_high = sequence;
  }
  run.scattered_at = now;
  return std::nullopt;
}

std::size_t DedupTable::size(Instant now) {
  std::size_t entries = 0;
  for (std::size_t i = 0; i < (std::size_t{1} << kShardBits); ++i) {
    std::lock_guard lock(shards_[i].mutex);
    for (auto& [identity, run] : shards_[i].runs) {
      drop_expired(run, now);
      entries += run.live;
    }
  }
  return entries + scattered_.size(now);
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
    Runs& runs = shards_[i].runs;
    for (auto it = runs.begin(); it != runs.end();) {
      drop_expired(it->second, now);
      if (it->second.entries.empty() && !scattered_live(it->second, now))
        it = runs.erase(it);
      else
        ++it;
    }
  }
  scattered_.sweep(now);
}

}  // namespace zolt::topics
