/*
 * Keeps one bit per expected message and turns the marks into a verdict. mark() sorts each arrival
 * into new, repeated or out of range, and merge() unites two ledgers, counting shared bits as
 * repeats. check_broadcast() adds up ledgers that must each be full, while check_shared() merges
 * the workers' ledgers first and judges the union.
 */
#include "zolt_bench/delivery_check.h"

#include <bit>

#include <fmt/format.h>

namespace zolt::bench {

// Rounds up to whole words: 100 messages take (100 + 63) / 64 = 2.
DeliveryLedger::DeliveryLedger(std::uint64_t messages)
    : messages_(messages), bits_((messages + 63) / 64, 0) {}

bool DeliveryLedger::has(std::uint64_t index) const {
  return index < messages_ && (bits_[index / 64] >> (index % 64) & 1) != 0;
}

void DeliveryLedger::mark(std::uint64_t index) {
  if (index >= messages_) {
    ++out_of_range_;
    return;
  }
  // Message 70 is bit 6 of word 1.
  std::uint64_t& word = bits_[index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if ((word & bit) != 0) {
    ++duplicates_;
    return;
  }
  word |= bit;
  ++unique_;
}

void DeliveryLedger::merge(const DeliveryLedger& other) {
  // Grows first, so that the loop below finds a word here for each one in the other ledger.
  if (other.messages_ > messages_) {
    messages_ = other.messages_;
    bits_.resize((messages_ + 63) / 64, 0);
  }
  for (std::size_t i = 0; i < other.bits_.size(); ++i) {
    // Both counts need the bits as they were before the union: 0110 merged with 0011 gives one
    // duplicate and one new message.
    const std::uint64_t overlap = bits_[i] & other.bits_[i];
    duplicates_ += static_cast<std::uint64_t>(std::popcount(overlap));
    unique_ += static_cast<std::uint64_t>(std::popcount(other.bits_[i] & ~bits_[i]));
    bits_[i] |= other.bits_[i];
  }
  duplicates_ += other.duplicates_;
  out_of_range_ += other.out_of_range_;
}

std::string CheckResult::describe() const {
  if (passed()) {
    return fmt::format("every expected delivery arrived exactly once ({} of {})", delivered,
                       expected);
  }
  return fmt::format("{} of {} expected deliveries arrived: {} missing, {} duplicated, {} foreign",
                     delivered, expected, missing, duplicates, foreign);
}

CheckResult check_broadcast(const std::vector<const DeliveryLedger*>& ledgers) {
  CheckResult r;
  for (const DeliveryLedger* l : ledgers) {
    r.expected += l->messages();
    r.delivered += l->unique();
    r.missing += l->messages() - l->unique();
    r.duplicates += l->duplicates();
    r.foreign += l->out_of_range();
  }
  return r;
}

CheckResult check_shared(const std::vector<const DeliveryLedger*>& workers) {
  CheckResult r;
  if (workers.empty()) return r;
  DeliveryLedger all(workers.front()->messages());
  for (const DeliveryLedger* w : workers) all.merge(*w);
  r.expected = all.messages();
  r.delivered = all.unique();
  r.missing = all.messages() - all.unique();
  r.duplicates = all.duplicates();
  r.foreign = all.out_of_range();
  return r;
}

}  // namespace zolt::bench
