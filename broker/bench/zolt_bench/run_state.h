// Private to zolt-bench: what the measured phase of a run shares between the thread that watches
// it and the connections that carry it, and the event loops that drive those connections, one per
// generator thread over many connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/zolt_client.h"
#include "zolt_bench/delivery_check.h"
#include "zolt_bench/latency_histogram.h"
#include "zolt_bench/options.h"

namespace zolt::bench {

struct RunShared {
  std::atomic<std::uint64_t> deliveries{0};
  // First deliveries of a message at a receiver: what ends a run, so that a repeat does not stop
  // it before the last message is in.
  std::atomic<std::uint64_t> unique{0};
  std::atomic<std::uint64_t> start_ns{0};
};

// One receiver's results; written only by the thread that drives its connection until the phase
// has finished.
struct ReceiverState {
  const ReceiverPlan* plan = nullptr;
  const PublisherPlan* source = nullptr;
  std::unique_ptr<test::ZoltClient> client;
  DeliveryLedger ledger;
  LatencyHistogram latency;
  std::uint64_t deliveries = 0;
  std::uint64_t gaps = 0;
  std::uint64_t last_ns = 0;
  std::optional<Error> error;

  // Books one Message received at `now`; true when it is the first delivery of its message.
  // A payload without a stamp, of another topic or of another publisher counts as foreign.
  bool record_delivery(std::string_view topic, std::string_view payload, std::uint64_t now);
  // Broadcast receivers are done once every message is in; share-group workers never know.
  bool complete() const { return plan->share_group.empty() && ledger.unique() == ledger.messages(); }
};

struct PublisherState {
  const PublisherPlan* plan = nullptr;
  std::size_t index = 0;
  std::unique_ptr<test::ZoltClient> client;
  std::uint64_t acked = 0;
  std::uint64_t duplicates = 0;
  std::atomic<bool> finished{false};
  std::optional<Error> error;
};

struct Connections {
  std::vector<std::unique_ptr<ReceiverState>> receivers;
  std::vector<std::unique_ptr<PublisherState>> publishers;
};

// The connections of the measured phase once they are moving: receivers read from the start,
// publishers send after go(). finish() stops every connection and returns when none runs; the
// states may be read after it.
class PhaseDriver {
 public:
  virtual ~PhaseDriver() = default;
  virtual void go() = 0;
  virtual void finish() = 0;
  // Threads the generator uses for the connections.
  virtual std::size_t threads() const = 0;
};

// `threads` event loops over the released connections of the established clients.
Result<std::unique_ptr<PhaseDriver>> start_event_loops(const BenchOptions& options, Connections& c,
                                                       RunShared& shared, std::size_t threads);
// --threads, or min(4, cores / 2) and at least 1 when it is 0.
std::size_t generator_threads(const BenchOptions& options);

}  // namespace zolt::bench
