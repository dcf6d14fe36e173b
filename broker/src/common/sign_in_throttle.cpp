/*
 * Counts failures per key and turns the count into a wait that doubles up to a limit.
 * record_failure keeps each key in one of two lists, by whether it has reached the free limit, and
 * wait_before_check reads the count through the index. The mutex guards lists and index together.
 */
#include "common/sign_in_throttle.h"

#include <algorithm>

namespace zolt {
namespace {

// Lookup and recording both cut, so keys alike in their first kMaxKeyBytes share one count.
std::string_view cut(std::string_view key) {
  return key.substr(0, SignInThrottle::kMaxKeyBytes);
}

}  // namespace

SignInThrottle::SignInThrottle() : SignInThrottle(Options{}) {}

SignInThrottle::SignInThrottle(Options options) : options_(options) {
  index_.reserve(std::min<std::size_t>(options_.max_keys, 1024));
}

std::size_t SignInThrottle::live_failures(const Entry& entry, Clock::time_point now) const {
  return now - entry.last_failure > options_.window ? 0 : entry.failures;
}

SignInThrottle::Clock::duration SignInThrottle::wait_before_check(std::string_view key,
                                                                  Clock::time_point now) const {
  std::size_t failures = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(cut(key));
    if (it != index_.end()) failures = live_failures(*it->second, now);
  }
  if (failures < options_.free_failures) return Clock::duration::zero();
  Clock::duration wait = options_.first_wait;
  // With free_failures 3 and first_wait 1 s, 3 failures give 1 s and 5 give 4 s. Stopping at
  // max_wait keeps a huge count from overflowing the duration.
  for (std::size_t i = options_.free_failures; i < failures && wait < options_.max_wait; ++i)
    wait *= 2;
  return std::min(wait, options_.max_wait);
}

// Call with the mutex held.
void SignInThrottle::make_room(Clock::time_point now) {
  auto drop_front = [this](Entries& entries) {
    index_.erase(entries.front().key);
    entries.pop_front();
  };
  // Each list runs from the oldest last failure, so the forgotten keys are at its front.
  for (Entries* entries : {&fresh_, &slowed_})
    while (!entries->empty() && live_failures(entries->front(), now) == 0) drop_front(*entries);
  // Fresh keys go first, so a flood of new keys does not push out slowed ones while fresh ones
  // remain. The minimum of 1 ends the loop on empty lists when max_keys is 0.
  while (index_.size() >= std::max<std::size_t>(options_.max_keys, 1))
    drop_front(fresh_.empty() ? slowed_ : fresh_);
}

void SignInThrottle::record_failure(std::string_view key, Clock::time_point now) {
  key = cut(key);
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) {
    make_room(now);
    fresh_.push_back(Entry{std::string(key), 0, now, false});
    // The index must view the node's own key, which outlives the caller's text.
    found = index_.emplace(fresh_.back().key, std::prev(fresh_.end())).first;
  }
  const Entries::iterator entry = found->second;
  Entries& from = entry->slowed ? slowed_ : fresh_;
  // Read before last_failure is overwritten; a count older than the window restarts at 1.
  entry->failures = live_failures(*entry, now) + 1;
  entry->last_failure = now;
  entry->slowed = entry->failures >= options_.free_failures;
  Entries& to = entry->slowed ? slowed_ : fresh_;
  // Moves the node itself: the index's view of its key stays valid.
  to.splice(to.end(), from, entry);
}

std::size_t SignInThrottle::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

std::string sign_in_address_key(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace zolt
