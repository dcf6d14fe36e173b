// The soak test's driver: what it is told about the broker under test, and the run itself.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::soak {

struct Options {
  std::uint16_t port = 0;
  int broker_pid = 0;
  std::string client_id;
  std::string username;
  std::string password;
  std::string broker_public_key;
  std::string share_group;
  std::uint64_t queue_bytes = 4194304;  // the broker's limits.max_outbound_queue_bytes
  bool check_memory = true;             // off for a sanitizer build, whose RSS is its own
  double seconds = 180;
  std::uint64_t seed = 1;
  int publishers = 4;
  int subscribers = 3;
  int slow_subscribers = 2;
  int workers = 3;
  int garbage_clients = 2;
};

// Runs the churn, the drain and every check; prints the figures and each failure. Returns the
// process's exit status: 0 when every check held, 1 otherwise.
int run_soak(const Options& options);

}  // namespace zolt::soak
