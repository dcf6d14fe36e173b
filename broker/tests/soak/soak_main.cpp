// zolt-soak: churn against a running broker (scripts/soak.sh starts one). Publishers, broadcast
// subscribers (fast and slow), shared workers and garbage clients connect, work and are cut off,
// often by a reset, in a pattern drawn from one seed; then everything stops, live subscribers
// drain, a replay checks retention, and the broker's descriptors and memory are read from /proc.
// Exit status 0 when every check holds, 1 when one fails, 2 on bad arguments.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "soak/soak.h"

using namespace zolt::soak;

int main(int argc, char** argv) {
  CLI::App app{"ZOLT broker soak test"};
  Options o;
  std::string password_file;
  app.add_option("--port", o.port)->required();
  app.add_option("--broker-pid", o.broker_pid)->required();
  app.add_option("--client-id", o.client_id)->required();
  app.add_option("--username", o.username)->required();
  app.add_option("--password-file", password_file)->required();
  app.add_option("--broker-public-key", o.broker_public_key)->required();
  app.add_option("--share-group", o.share_group)->required();
  app.add_option("--queue-bytes", o.queue_bytes, "the broker's max_outbound_queue_bytes");
  app.add_option("--seconds", o.seconds, "length of the churn phase");
  app.add_flag("!--no-memory-budget", o.check_memory,
               "skip the peak-RSS check (sanitizer builds keep freed memory in quarantine)");
  app.add_option("--seed", o.seed);
  app.add_option("--publishers", o.publishers);
  app.add_option("--subscribers", o.subscribers);
  app.add_option("--slow-subscribers", o.slow_subscribers);
  app.add_option("--workers", o.workers);
  app.add_option("--garbage-clients", o.garbage_clients);
  CLI11_PARSE(app, argc, argv);
  std::ifstream in(password_file);
  std::getline(in, o.password);
  if (o.password.empty()) {
    std::fprintf(stderr, "zolt-soak: empty password file\n");
    return 2;
  }
  return run_soak(o);
}
