// Command line of zolt-bench and the plan of connections a workload needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace zolt::bench {

enum class Workload { OneToOne, Fanout, Pairs, Shared };
enum class Transport { AesOnly, Tls, Plain };

// Exit statuses: the run passed, it could not be carried out, or the exactly-once check failed.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitCheckFailed = 3;

struct BenchOptions {
  Workload workload = Workload::OneToOne;
  std::string host = "127.0.0.1";
  std::uint16_t port = 6688;
  Transport transport = Transport::AesOnly;
  std::string broker_public_key;  // pinned in AES-only mode
  std::string tls_ca_file;
  bool tls_insecure = false;
  std::string client_id = "zolt-admin";
  std::string username = "admin";
  std::string password_file;
  std::size_t payload_bytes = 256;
  std::uint64_t messages = 100000;
  std::size_t window = 100;
  double rate = 0;  // messages per second per publisher; 0 = as fast as the window allows
  std::size_t subscribers = 100;  // fanout
  std::size_t pairs = 10;
  std::size_t workers = 4;  // shared
  std::string share_group = "zolt-bench";
  std::string topic_prefix = "bench";
  int broker_pid = 0;  // 0: no /proc figures
  double idle_timeout_seconds = 10;
  double progress_seconds = 2;
  std::size_t threads = 0;  // event-loop threads of the generator; 0: min(4, cores / 2)
};

std::string workload_name(Workload w);
Result<Workload> parse_workload(const std::string& name);
std::string transport_name(Transport t);

struct PublisherPlan {
  std::string topic;
  std::string publisher_session_id;
};

struct ReceiverPlan {
  std::size_t publisher = 0;  // index into publishers
  std::string filter;
  std::string subscription_id;
  std::string worker_id;
  std::string share_group;  // empty: broadcast
};

struct WorkloadPlan {
  std::vector<PublisherPlan> publishers;
  std::vector<ReceiverPlan> receivers;
  bool shared = false;
  // Deliveries the check expects: messages per receiver (broadcast) or per group (shared).
  std::uint64_t expected_deliveries = 0;
};

// Topics are "<prefix>/<run id>/<workload>/<n>", so that runs against one broker never see each
// other's retained messages.
WorkloadPlan plan_workload(const BenchOptions& options, const std::string& run_id);
// Rejects option values the workloads cannot run with (zero counts, payloads below the stamp).
Status validate_options(const BenchOptions& options);

}  // namespace zolt::bench
