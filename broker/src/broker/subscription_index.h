// Live subscriptions indexed by their filter's levels (a trie with "+" and "#" branches), so a
// publish visits only the subscriptions whose filter matches its topic, not every session.
// A topic's match list is kept for the next publish to it, within a budget of entries and bytes
// for all kept lists together; an entry is a reference to the subscription's one shared record.
// Thread-safe; its lock is taken alone or under one session's subscriptions lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sharded_shared_mutex.h"

namespace zolt::broker {

struct Session;

class SubscriptionIndex {
 public:
  // One registered subscription, immutable: a replacement registers a new one.
  struct Match {
    std::shared_ptr<Session> session;
    std::string subscription_id;
    std::string filter;
    std::string share_group;
    std::uint64_t order;    // registration order: keeps candidate lists and rotation stable
    std::string group_key;  // of a shared subscription (state.h), made once; empty: broadcast
  };
  using MatchPtr = std::shared_ptr<const Match>;

  // Matches in registration order; iterating yields `const Match&`, valid while the list lives.
  class Matches {
   public:
    class iterator {
     public:
      using value_type = Match;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(std::vector<MatchPtr>::const_iterator it) : it_(it) {}
      const Match& operator*() const { return **it_; }
      const Match* operator->() const { return it_->get(); }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) { return iterator(it_++); }
      bool operator==(const iterator&) const = default;

     private:
      std::vector<MatchPtr>::const_iterator it_;
    };

    iterator begin() const { return iterator(entries.begin()); }
    iterator end() const { return iterator(entries.end()); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    const Match& front() const { return *entries.front(); }
    const Match& back() const { return *entries.back(); }

    std::vector<MatchPtr> entries;
  };

  // What all kept lists may hold together: list entries, and bytes counting the entries, the
  // topic texts and a fixed cost per list. A list larger than either is handed out, not kept.
  struct Budget {
    std::size_t entries = std::size_t{1} << 18;
    std::size_t bytes = std::size_t{8} << 20;
  };

  SubscriptionIndex();
  explicit SubscriptionIndex(Budget budget);
  ~SubscriptionIndex();

  // Adds or replaces the entry of (session, subscription id) under `filter` (a valid filter).
  // The entry holds the session until remove(), which the session's end must call.
  void add(const std::shared_ptr<Session>& session, const std::string& subscription_id,
           const std::string& filter, const std::string& share_group);
  // Removes the entry of (session, subscription id) registered under `filter`, if any.
  void remove(const Session& session, const std::string& subscription_id,
              const std::string& filter);
  // Every live entry whose filter matches the (valid) topic name, in registration order. A list
  // already handed out never changes; a kept list is dropped at the next add or remove.
  std::shared_ptr<const Matches> match(std::string_view topic) const;
  std::size_t size() const;
  // The kept lists' entries and bytes, as counted against the budget.
  std::pair<std::size_t, std::size_t> kept() const;

 private:
  struct Node;
  const Budget budget_;
  struct Kept {
    std::string topic;
    std::shared_ptr<const Matches> list;
    std::size_t bytes;
    // Used since it last moved to the back: it goes back again instead of being dropped.
    mutable std::atomic<bool> used{false};
  };

  mutable std::shared_mutex mutex_;
  std::unique_ptr<Node> root_;  // guarded by mutex_
  std::uint64_t next_order_ = 0;
  std::size_t size_ = 0;

  // Taken alone, or inside mutex_ held exclusively (add, remove). Every publish looks up its
  // topic here, from every worker: a look-up shares the lock and marks the list used, and only
  // keeping a new list, which may drop old ones, takes it alone.
  mutable ShardedSharedMutex cache_mutex_;
  // The oldest first, each used one given a second round before it is dropped; the map's keys
  // are views of the list nodes' topics.
  mutable std::list<Kept> kept_;  // cache_mutex_
  mutable std::unordered_map<std::string_view, std::list<Kept>::iterator>
      by_topic_;                          // cache_mutex_
  mutable std::size_t kept_entries_ = 0;  // guarded by cache_mutex_
  mutable std::size_t kept_bytes_ = 0;    // guarded by cache_mutex_
  std::uint64_t generation_ = 0;  // guarded by cache_mutex_: changes with every add and remove
  void invalidate_cache();        // caller holds mutex_ exclusively
  // Requires: cache_mutex_ held.
  void keep(std::string_view topic, const std::shared_ptr<const Matches>& list) const;
};

}  // namespace zolt::broker
