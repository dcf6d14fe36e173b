/*
 * Decides by headcount whether a new connection may stay, and gives its place back when it ends.
 * An admitted peer leaves with a ticket that shares ownership of the counter and remembers the
 * address key it was counted under, so giving the place up later finds the same map entry. The
 * per-address map and the total move together under one mutex, which also covers the random draw
 * and the warning bookkeeping.
 */
#include "common/admission.h"

#include <algorithm>

namespace zolt {

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : owner_(std::move(other.owner_)), key_(other.key_) {
  other.owner_.reset();
}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
  if (this != &other) {
    // Gives up the place already held before taking over the other; otherwise that connection
    // would stay counted for good.
    release();
    owner_ = std::move(other.owner_);
    other.owner_.reset();
    key_ = other.key_;
  }
  return *this;
}

void AdmissionTicket::release() {
  if (!owner_) return;
  owner_->leave(key_);
  // Dropping the owner makes a second release a no-op, so an explicit release followed by
  // destruction leaves the count once.
  owner_.reset();
}

std::shared_ptr<Admission> Admission::create(std::string what, AdmissionLimits limits,
                                             Random random) {
  return std::make_shared<Admission>(Private{}, std::move(what), limits, std::move(random));
}

Admission::Admission(Private, std::string what, AdmissionLimits limits, Random random)
    : what_(std::move(what)), limits_(limits), random_(std::move(random)) {
  if (!random_) {
    generator_.seed(std::random_device{}());
    random_ = [this](std::uint32_t bound) {
      return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator_);
    };
  }
}

std::size_t Admission::KeyHash::operator()(const Key& key) const {
  // FNV-1a. Addresses an attacker picks may collide, which costs only slower lookups: the map
  // never holds more keys than the total's full mark.
  std::size_t hash = 14695981039346656037ull;
  for (std::uint8_t byte : key) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

// IPv4 becomes ::ffff:a.b.c.d, the bytes a mapped IPv6 address already has, so both spellings
// share one count. Other IPv6 addresses lose their last eight bytes.
Admission::Key Admission::key_of(const asio::ip::address& peer) {
  Key key{};
  if (peer.is_v4()) {
    const auto v4 = peer.to_v4().to_bytes();
    key[10] = key[11] = 0xff;
    std::copy(v4.begin(), v4.end(), key.begin() + 12);
    return key;
  }
  const auto v6 = peer.to_v6();
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (v6.is_v4_mapped()) return key;
  std::fill(key.begin() + 8, key.end(), std::uint8_t{0});
  return key;
}

std::uint32_t Admission::refusal_percent(const AdmissionThresholds& t, std::size_t count) {
  if (count >= t.full) return 100;
  if (count < t.start) return 0;
  const std::uint64_t rate = std::min<std::uint32_t>(t.rate_percent, 100);
  // With start 64, rate 30 and full 128, a count of 96 gives 30 + 70 * 32 / 64 = 65. The two
  // returns above ensure full > start here, so the divisor is never zero.
  return static_cast<std::uint32_t>(rate + (100 - rate) * (count - t.start) / (t.full - t.start));
}

Admission::Decision Admission::admit(const asio::ip::address& peer, Clock::time_point now) {
  const Key key = key_of(peer);
  Decision decision;
  std::lock_guard lock(mutex_);
  const auto found = per_address_.find(key);
  const std::size_t from_peer = found == per_address_.end() ? 0 : found->second;
  const std::uint32_t by_address = refusal_percent(limits_.per_address, from_peer);
  const std::uint32_t by_total = refusal_percent(limits_.total, total_);
  const std::uint32_t percent = std::max(by_address, by_total);
  // The draw is below `percent` in exactly `percent` of 100 cases. It happens under the lock
  // because the default generator is shared state.
  const bool refused = percent >= 100 || (percent > 0 && random_(100) < percent);
  if (!refused) {
    ++per_address_[key];
    ++total_;
    // The ticket replaced here is empty, so the assignment does not call leave(), which would lock
    // `mutex_` again.
    decision.ticket = AdmissionTicket(shared_from_this(), key);
    return decision;
  }
  decision.refusal =
      by_address >= by_total ? "too many " + what_ + " from this address" : "too many " + what_;
  ++unreported_;
  if (!last_warning_ || now - *last_warning_ >= limits_.warn_interval) {
    decision.warn_refusals = unreported_;
    unreported_ = 0;
    last_warning_ = now;
  }
  return decision;
}

void Admission::leave(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto found = per_address_.find(key);
  if (found == per_address_.end()) return;
  // Erasing at zero keeps the map to addresses that are counted now.
  if (--found->second == 0) per_address_.erase(found);
  --total_;
}

std::size_t Admission::counted(const asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  const auto found = per_address_.find(key_of(peer));
  return found == per_address_.end() ? 0 : found->second;
}

std::size_t Admission::counted_total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace zolt
