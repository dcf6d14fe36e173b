// The memory a broker pins for subscribers that never read: --subscribers sessions subscribe and
// never read, one publisher sends --messages of --payload-bytes (window --window, every PubAck
// awaited), and the broker's resident set is read before the publishing and once it has settled.
// Nothing is delivered, so there is no exactly-once check; the report is one JSON line.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"
#include "zolt_bench/options.h"

namespace zolt::bench {

Result<Json> run_stalled(const BenchOptions& options, const std::string& password);

}  // namespace zolt::bench
