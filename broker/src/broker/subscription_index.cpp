#include "broker/subscription_index.h"

#include <algorithm>
#include <cstring>

#include "broker/state.h"

namespace zolt::broker {

namespace {

// The entries of one filter, in any order (match() sorts what it collects), with each one's place
// by (session, subscription id), so that adding or removing one of many subscriptions to the same
// filter does not scan them all.
class Leaf {
 public:
  const std::vector<SubscriptionIndex::MatchPtr>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  // Replaces the entry of the same (session, subscription id); false if there was none to replace.
  bool replace_or_add(SubscriptionIndex::MatchPtr entry) {
    auto [it, added] =
        at_.try_emplace(key(entry->session.get(), entry->subscription_id), items_.size());
    if (added) {
      items_.push_back(std::move(entry));
      return false;
    }
    items_[it->second] = std::move(entry);
    return true;
  }

  bool remove(const Session* session, const std::string& subscription_id) {
    auto it = at_.find(key(session, subscription_id));
    if (it == at_.end()) return false;
    const std::size_t place = it->second;
    at_.erase(it);
    if (place + 1 != items_.size()) {
      items_[place] = std::move(items_.back());
      at_[key(items_[place]->session.get(), items_[place]->subscription_id)] = place;
    }
    items_.pop_back();
    return true;
  }

 private:
  static std::string key(const Session* session, const std::string& subscription_id) {
    std::string k(sizeof session, '\0');
    std::memcpy(k.data(), &session, sizeof session);
    return k += subscription_id;
  }

  std::vector<SubscriptionIndex::MatchPtr> items_;
  std::unordered_map<std::string, std::size_t> at_;
};

}  // namespace

struct SubscriptionIndex::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::unique_ptr<Node> plus;
  Leaf exact;  // filters that end at this node
  Leaf hash;   // filters that end with "#" below this node

  bool empty() const { return children.empty() && !plus && exact.empty() && hash.empty(); }
};

namespace {

std::vector<std::string_view> split_levels(std::string_view text) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      levels.push_back(text.substr(start));
      return levels;
    }
    levels.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// What one kept list costs besides its entries and topic: its list and map nodes, the Matches
// and its control block.
constexpr std::size_t kKeptListOverhead = 192;

std::size_t list_bytes(std::string_view topic, std::size_t entries) {
  return entries * sizeof(SubscriptionIndex::MatchPtr) + topic.size() + kKeptListOverhead;
}

}  // namespace

void SubscriptionIndex::invalidate_cache() {
  std::lock_guard lock(cache_mutex_);
  ++generation_;
  by_topic_.clear();
  kept_.clear();
  kept_entries_ = 0;
  kept_bytes_ = 0;
}

void SubscriptionIndex::keep(std::string_view topic,
                             const std::shared_ptr<const Matches>& list) const {
  const std::size_t entries = list->size();
  const std::size_t bytes = list_bytes(topic, entries);
  if (entries > budget_.entries || bytes > budget_.bytes || by_topic_.count(topic) != 0) return;
  while (!kept_.empty() &&
         (kept_entries_ + entries > budget_.entries || kept_bytes_ + bytes > budget_.bytes)) {
    const Kept& oldest = kept_.front();
    if (oldest.used.exchange(false, std::memory_order_relaxed)) {
      kept_.splice(kept_.end(), kept_, kept_.begin());
      continue;
    }
    kept_entries_ -= oldest.list->size();
    kept_bytes_ -= oldest.bytes;
    by_topic_.erase(oldest.topic);
    kept_.pop_front();
  }
  kept_.emplace_back(std::string(topic), list, bytes);
  by_topic_.emplace(kept_.back().topic, std::prev(kept_.end()));
  kept_entries_ += entries;
  kept_bytes_ += bytes;
}

SubscriptionIndex::SubscriptionIndex() : SubscriptionIndex(Budget{}) {}
SubscriptionIndex::SubscriptionIndex(Budget budget)
    : budget_(budget), root_(std::make_unique<Node>()) {}
SubscriptionIndex::~SubscriptionIndex() = default;

void SubscriptionIndex::add(const std::shared_ptr<Session>& session,
                            const std::string& subscription_id, const std::string& filter,
                            const std::string& share_group) {
  auto levels = split_levels(filter);
  std::unique_lock lock(mutex_);
  Node* node = root_.get();
  Leaf* items = nullptr;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == "#" && i + 1 == levels.size()) {
      items = &node->hash;
      break;
    }
    std::unique_ptr<Node>& next =
        levels[i] == "+" ? node->plus : node->children[std::string(levels[i])];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  if (!items) items = &node->exact;
  if (!items->replace_or_add(std::make_shared<const Match>(
          Match{session, subscription_id, filter, share_group, next_order_++,
                share_group.empty() ? std::string() : group_key(share_group, filter)})))
    ++size_;
  invalidate_cache();
}

void SubscriptionIndex::remove(const Session& session, const std::string& subscription_id,
                               const std::string& filter) {
  auto levels = split_levels(filter);
  std::unique_lock lock(mutex_);
  // Walk down remembering the path so emptied nodes can be pruned: memory stays bounded by the
  // live subscriptions, not by every filter ever seen.
  std::vector<std::pair<Node*, std::string_view>> path;
  Node* node = root_.get();
  Leaf* items = nullptr;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == "#" && i + 1 == levels.size()) {
      items = &node->hash;
      break;
    }
    Node* next = nullptr;
    if (levels[i] == "+") {
      next = node->plus.get();
    } else {
      auto it = node->children.find(std::string(levels[i]));
      if (it != node->children.end()) next = it->second.get();
    }
    if (!next) return;
    path.emplace_back(node, levels[i]);
    node = next;
  }
  if (!items) items = &node->exact;
  if (!items->remove(&session, subscription_id)) return;
  --size_;
  invalidate_cache();
  for (auto p = path.rbegin(); p != path.rend(); ++p) {
    Node* parent = p->first;
    if (p->second == "+") {
      if (!parent->plus->empty()) break;
      parent->plus.reset();
    } else {
      auto child = parent->children.find(std::string(p->second));
      if (!child->second->empty()) break;
      parent->children.erase(child);
    }
  }
}

std::shared_ptr<const SubscriptionIndex::Matches> SubscriptionIndex::match(
    std::string_view topic) const {
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cache_mutex_);
    if (auto it = by_topic_.find(topic); it != by_topic_.end()) {
      const Kept& kept = *it->second;
      // Read first: a list in steady use leaves its line unwritten.
      if (!kept.used.load(std::memory_order_relaxed))
        kept.used.store(true, std::memory_order_relaxed);
      return kept.list;
    }
    generation = generation_;
  }
  auto levels = split_levels(topic);
  auto out = std::make_shared<Matches>();
  std::vector<MatchPtr>& entries = out->entries;
  auto collect = [&entries](const Leaf& leaf) {
    entries.insert(entries.end(), leaf.items().begin(), leaf.items().end());
  };
  {
    std::shared_lock lock(mutex_);
    // Iterative walk over (node, level) pairs; "+" and literal branches fork.
    std::vector<std::pair<const Node*, std::size_t>> stack{{root_.get(), 0}};
    while (!stack.empty()) {
      auto [node, i] = stack.back();
      stack.pop_back();
      collect(node->hash);
      if (i == levels.size()) {
        collect(node->exact);
        continue;
      }
      if (auto it = node->children.find(std::string(levels[i])); it != node->children.end())
        stack.emplace_back(it->second.get(), i + 1);
      if (node->plus) stack.emplace_back(node->plus.get(), i + 1);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const MatchPtr& a, const MatchPtr& b) { return a->order < b->order; });
  std::shared_ptr<const Matches> result = std::move(out);
  std::lock_guard lock(cache_mutex_);
  // A list computed across an add or remove may already be stale: returned, never kept. Sessions
  // leave the index when they end, which drops every kept list that holds them.
  if (generation == generation_) keep(topic, result);
  return result;
}

std::size_t SubscriptionIndex::size() const {
  std::shared_lock lock(mutex_);
  return size_;
}

std::pair<std::size_t, std::size_t> SubscriptionIndex::kept() const {
  std::lock_guard lock(cache_mutex_);
  return {kept_entries_, kept_bytes_};
}

}  // namespace zolt::broker
