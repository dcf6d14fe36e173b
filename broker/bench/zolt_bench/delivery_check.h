// The exactly-once check. A `DeliveryLedger` marks which messages of one publisher a receiver
// got; broadcast receivers must each hold every message once, and the ledgers of one share group,
// merged, must hold every message once across all workers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::bench {

class DeliveryLedger {
 public:
  explicit DeliveryLedger(std::uint64_t messages = 0);
  // Marks message `index`; an index outside the run or one already marked counts as a fault.
  void mark(std::uint64_t index);
  std::uint64_t messages() const { return messages_; }
  std::uint64_t unique() const { return unique_; }
  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t out_of_range() const { return out_of_range_; }
  bool has(std::uint64_t index) const;
  // Adds `other`'s marks; a message both hold counts as a duplicate here.
  void merge(const DeliveryLedger& other);

 private:
  std::uint64_t messages_;
  std::vector<std::uint64_t> bits_;
  std::uint64_t unique_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t out_of_range_ = 0;
};

struct CheckResult {
  std::uint64_t expected = 0;
  std::uint64_t delivered = 0;  // unique deliveries
  std::uint64_t missing = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t foreign = 0;  // out of range, wrong topic or malformed payloads
  bool passed() const { return missing == 0 && duplicates == 0 && foreign == 0; }
  // "12 missing, 1 duplicate ..." or "every expected delivery arrived exactly once".
  std::string describe() const;
};

// Every ledger must hold all its messages once (broadcast subscribers).
CheckResult check_broadcast(const std::vector<const DeliveryLedger*>& ledgers);
// The ledgers of one group together must hold every message once (shared workers).
CheckResult check_shared(const std::vector<const DeliveryLedger*>& workers);

}  // namespace zolt::bench
