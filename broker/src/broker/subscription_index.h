// Live subscriptions indexed by their filter's levels (a trie with "+" and "#" branches), so a
// publish visits only the subscriptions whose filter matches its topic, not every session.
// Thread-safe; its lock is taken alone or under one session's subscriptions lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zolt::broker {

struct Session;

class SubscriptionIndex {
 public:
  struct Match {
    std::shared_ptr<Session> session;
    std::string subscription_id;
    std::string filter;
    std::string share_group;
    std::uint64_t order;  // registration order: keeps candidate lists and rotation stable
  };

  SubscriptionIndex();
  ~SubscriptionIndex();

  // Adds or replaces the entry of (session, subscription id) under `filter` (a valid filter).
  void add(const std::shared_ptr<Session>& session, const std::string& subscription_id,
           const std::string& filter, const std::string& share_group);
  // Removes the entry of (session, subscription id) registered under `filter`, if any.
  void remove(const Session& session, const std::string& subscription_id,
              const std::string& filter);
  using Matches = std::vector<Match>;
  // Every live entry whose filter matches the (valid) topic name, in registration order. The
  // list of a topic is kept until the next add or remove, so a stream of publishes to one topic
  // walks the trie and copies its entries once, not once per message.
  std::shared_ptr<const Matches> match(std::string_view topic) const;
  std::size_t size() const;

 private:
  struct Node;
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Node> root_;  // guarded by mutex_
  std::uint64_t next_order_ = 0;
  std::size_t size_ = 0;

  // Taken alone, or inside mutex_ held exclusively (add, remove).
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Matches>> cache_;  // cache_mutex_
  std::uint64_t generation_ = 0;  // guarded by cache_mutex_: changes with every add and remove
  void invalidate_cache();        // caller holds mutex_ exclusively
};

}  // namespace zolt::broker
