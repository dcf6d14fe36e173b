/*
 * Converts workload and transport names, lays out the publishers and receivers of a workload, and
 * checks option values. plan_workload() checks nothing itself, so validate_options() has to accept
 * the options first; a fanout with zero subscribers would otherwise give a plan without receivers
 * that expects 0 deliveries.
 */
#include "zolt_bench/options.h"

#include <fmt/format.h>

#include "zolt_bench/payload.h"

namespace zolt::bench {

// These names are both what the command line accepts and a level of every topic, so changing one
// changes both.
std::string workload_name(Workload w) {
  switch (w) {
    case Workload::OneToOne: return "1to1";
    case Workload::Fanout: return "fanout";
    case Workload::Pairs: return "pairs";
    case Workload::Shared: return "shared";
  }
  return "?";
}

// Compares with workload_name(), so the match is exact and "Fanout" is refused. A new workload
// must also join the list in this loop.
Result<Workload> parse_workload(const std::string& name) {
  for (Workload w : {Workload::OneToOne, Workload::Fanout, Workload::Pairs, Workload::Shared}) {
    if (workload_name(w) == name) return w;
  }
  return Error::format("unknown workload {}; expected 1to1, fanout, pairs or shared", name);
}

std::string transport_name(Transport t) {
  switch (t) {
    case Transport::AesOnly: return "aes-only";
    case Transport::Tls: return "tls";
    case Transport::Plain: return "plain";
  }
  return "?";
}

// With prefix "bench" and run id "r1", the first fanout publisher gets topic "bench/r1/fanout/0"
// and session id "r1-p0".
WorkloadPlan plan_workload(const BenchOptions& o, const std::string& run_id) {
  WorkloadPlan plan;
  const std::string base = fmt::format("{}/{}/{}", o.topic_prefix, run_id, workload_name(o.workload));
  auto add_publisher = [&](std::size_t n) {
    plan.publishers.push_back({fmt::format("{}/{}", base, n), fmt::format("{}-p{}", run_id, n)});
  };
  // Looks up the publisher's topic by index, so that publisher must have been added before.
  auto add_receiver = [&](std::size_t publisher, std::size_t n, std::string group) {
    plan.receivers.push_back({publisher, plan.publishers[publisher].topic, fmt::format("s{}", n),
                              fmt::format("w{}", n), std::move(group)});
  };
  switch (o.workload) {
    case Workload::OneToOne:
      add_publisher(0);
      add_receiver(0, 0, "");
      break;
    case Workload::Fanout:
      add_publisher(0);
      for (std::size_t i = 0; i < o.subscribers; ++i) add_receiver(0, i, "");
      break;
    case Workload::Pairs:
      for (std::size_t i = 0; i < o.pairs; ++i) {
        add_publisher(i);
        add_receiver(i, i, "");
      }
      break;
    case Workload::Shared:
      add_publisher(0);
      for (std::size_t i = 0; i < o.workers; ++i) add_receiver(0, i, o.share_group);
      plan.shared = true;
      break;
  }
  // Each receiver follows one publisher, so 1000 messages to 100 fanout subscribers make 100,000
  // deliveries, and 10 pairs make 10,000. A share group splits the messages among its workers, so
  // 4 workers still expect 1000 in total.
  plan.expected_deliveries =
      plan.shared ? o.messages : o.messages * static_cast<std::uint64_t>(plan.receivers.size());
  return plan;
}

// Returns the first problem found, so several bad options show up one run at a time.
Status validate_options(const BenchOptions& o) {
  if (o.messages == 0) return Error("--messages must be at least 1");
  if (o.window == 0) return Error("--window must be at least 1");
  if (o.payload_bytes < kPayloadHeaderBytes) {
    return Error::format("--payload-bytes must be at least {} (the timestamp and index)",
                         kPayloadHeaderBytes);
  }
  if (o.rate < 0) return Error("--rate must not be negative");
  // Counts matter only to the workload that uses them: --pairs 0 is refused for pairs and ignored
  // for fanout.
  if (o.workload == Workload::Fanout && o.subscribers == 0) return Error("--subscribers must be at least 1");
  if (o.workload == Workload::Pairs && o.pairs == 0) return Error("--pairs must be at least 1");
  if (o.workload == Workload::Shared && o.workers == 0) return Error("--workers must be at least 1");
  if (o.workload == Workload::Shared && o.share_group.empty()) return Error("--share-group must not be empty");
  if (o.password_file.empty()) return Error("--password-file is required");
  if (o.idle_timeout_seconds <= 0) return Error("--idle-timeout must be positive");
  return {};
}

}  // namespace zolt::bench
