#include "broker/subscription_index.h"

#include <algorithm>

namespace zolt::broker {

struct SubscriptionIndex::Node {
  struct Item {
    std::weak_ptr<Session> session;
    const Session* key;
    std::string subscription_id;
    std::string filter;
    std::string share_group;
    std::uint64_t order;
  };
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::unique_ptr<Node> plus;
  std::vector<Item> exact;  // filters that end at this node
  std::vector<Item> hash;   // filters that end with "#" below this node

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

// Topics whose match lists are kept at once; beyond it the lists start over, so publishes to ever
// new topic names cannot grow memory without bound.
constexpr std::size_t kCachedTopics = 4096;

}  // namespace

void SubscriptionIndex::invalidate_cache() {
  std::lock_guard lock(cache_mutex_);
  ++generation_;
  cache_.clear();
}

SubscriptionIndex::SubscriptionIndex() : root_(std::make_unique<Node>()) {}
SubscriptionIndex::~SubscriptionIndex() = default;

void SubscriptionIndex::add(const std::shared_ptr<Session>& session,
                            const std::string& subscription_id, const std::string& filter,
                            const std::string& share_group) {
  auto levels = split_levels(filter);
  std::unique_lock lock(mutex_);
  Node* node = root_.get();
  std::vector<Node::Item>* items = nullptr;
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
  for (auto& item : *items) {
    if (item.key == session.get() && item.subscription_id == subscription_id) {
      item.share_group = share_group;
      item.order = next_order_++;
      invalidate_cache();
      return;
    }
  }
  items->push_back({session, session.get(), subscription_id, filter, share_group, next_order_++});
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
  std::vector<Node::Item>* items = nullptr;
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
  auto it = std::find_if(items->begin(), items->end(), [&](const Node::Item& item) {
    return item.key == &session && item.subscription_id == subscription_id;
  });
  if (it == items->end()) return;
  items->erase(it);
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
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(std::string(topic)); it != cache_.end()) return it->second;
    generation = generation_;
  }
  auto levels = split_levels(topic);
  auto out = std::make_shared<Matches>();
  auto collect = [&out](const std::vector<Node::Item>& items) {
    for (const auto& item : items) {
      if (auto session = item.session.lock())
        out->push_back(
            {std::move(session), item.subscription_id, item.filter, item.share_group, item.order});
    }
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
  std::sort(out->begin(), out->end(),
            [](const Match& a, const Match& b) { return a.order < b.order; });
  std::shared_ptr<const Matches> result = std::move(out);
  std::lock_guard lock(cache_mutex_);
  // A list computed across an add or remove may already be stale: returned, never kept. Sessions
  // leave the index when they end, which drops every kept list that holds them.
  if (generation == generation_) {
    if (cache_.size() >= kCachedTopics) cache_.clear();
    cache_.emplace(std::string(topic), result);
  }
  return result;
}

std::size_t SubscriptionIndex::size() const {
  std::shared_lock lock(mutex_);
  return size_;
}

}  // namespace zolt::broker
