// Runs one workload against a live broker: connects and subscribes every receiver, lets the
// publishers send with their window (and rate), has every receiver acknowledge every message, and
// gathers throughput, latency, the broker's /proc figures and the exactly-once check. Set-up runs
// on the blocking test client; the measured phase runs on a few event-loop threads (--threads)
// over the handed-over connections, or, with TLS, on one blocking thread per connection.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "support/zolt_client.h"
#include "zolt_bench/options.h"
#include "zolt_bench/report.h"

namespace zolt::bench {

// Errors are failures to carry the run out (connect, handshake, subscribe, a refused publish);
// a failed check is reported in the summary, not as an error.
Result<RunSummary> run_workload(const BenchOptions& options, const std::string& password);

// Connects and authenticates one session on the blocking test client, refusing a broker whose
// modes are not the requested transport.
Result<std::unique_ptr<test::ZoltClient>> open_session(const BenchOptions& options,
                                                       const std::string& password);

}  // namespace zolt::bench
