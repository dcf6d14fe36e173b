/*
 * Renders a finished run from one summary, either as a JSON object or as text of several lines.
 * Both forms use the same small helpers for rate, microseconds and broker CPU cost, so they agree
 * apart from rounding. Broker figures that were not measured become null in the JSON, while the
 * text leaves out their line.
 */
#include "zolt_bench/report.h"

#include <fmt/format.h>

namespace zolt::bench {
namespace {

// A run whose last delivery never moved past the start has zero seconds and reports a rate of 0
// rather than dividing by zero.
double per_second(const RunSummary& r) {
  return r.seconds > 0 ? static_cast<double>(r.deliveries) / r.seconds : 0;
}

double micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Without a broker sample, or with no delivery to divide by, there is no value. Otherwise 3 CPU
// seconds over 1,500,000 deliveries give 2.0.
std::optional<double> cpu_per_million(const RunSummary& r) {
  if (!r.broker_cpu_seconds || r.deliveries == 0) return std::nullopt;
  return *r.broker_cpu_seconds * 1e6 / static_cast<double>(r.deliveries);
}

}  // namespace

Json report_json(const RunSummary& r) {
  Json j{{"workload", workload_name(r.options.workload)},
         {"transport", transport_name(r.options.transport)},
         {"payloadBytes", r.options.payload_bytes},
         {"messages", r.options.messages},
         {"window", r.options.window},
         {"rate", r.options.rate},
         {"publishers", r.publishers},
         {"receivers", r.receivers},
         {"deliveries", r.deliveries},
         {"expectedDeliveries", r.check.expected},
         {"missing", r.check.missing},
         {"duplicates", r.check.duplicates},
         {"foreign", r.check.foreign},
         {"gaps", r.gaps},
         {"seconds", r.seconds},
         {"deliveriesPerSecond", per_second(r)},
         {"p50Us", micros(r.latency_ns.quantile(0.50))},
         {"p99Us", micros(r.latency_ns.quantile(0.99))},
         {"p999Us", micros(r.latency_ns.quantile(0.999))},
         {"maxUs", micros(r.latency_ns.max())},
         {"generatorCpuSeconds", r.generator_cpu_seconds},
         {"generatorThreads", r.generator_threads},
         {"passed", r.passed()},
         {"errors", r.errors}};
  const auto cpu = cpu_per_million(r);
  // The key is present even without a value, so readers of the JSON find the same broker fields in
  // runs with and without a sample.
  j["brokerCpuSecondsPerMillionDeliveries"] = cpu ? Json(*cpu) : Json(nullptr);
  j["brokerPeakRssBytes"] = r.broker_peak_rss_bytes ? Json(*r.broker_peak_rss_bytes) : Json(nullptr);
  if (r.options.workload == Workload::Shared) j["workerDeliveries"] = r.worker_deliveries;
  return j;
}

std::string report_text(const RunSummary& r) {
  std::string out = fmt::format(
      "zolt-bench {} ({}): {} messages of {} B, {} publisher(s), {} receiver(s): {} deliveries in "
      "{:.2f} s = {:.0f} deliveries/s\n",
      workload_name(r.options.workload), transport_name(r.options.transport), r.options.messages,
      r.options.payload_bytes, r.publishers, r.receivers, r.deliveries, r.seconds, per_second(r));
  out += fmt::format("  latency p50 {:.0f} us, p99 {:.0f} us, p99.9 {:.0f} us, max {:.0f} us\n",
                     micros(r.latency_ns.quantile(0.50)), micros(r.latency_ns.quantile(0.99)),
                     micros(r.latency_ns.quantile(0.999)), micros(r.latency_ns.max()));
  if (const auto cpu = cpu_per_million(r)) {
    // The CPU value decides whether this line appears. The peak is converted from bytes to MiB, so
    // 52428800 prints as 50.0.
    out += fmt::format("  broker {:.2f} CPU s per million deliveries, peak RSS {:.1f} MiB\n", *cpu,
                       static_cast<double>(r.broker_peak_rss_bytes.value_or(0)) / (1 << 20));
  }
  out += fmt::format("  generator {:.2f} CPU s on {} thread(s)", r.generator_cpu_seconds,
                     r.generator_threads);
  if (r.deliveries > 0) {
    out += fmt::format(", {:.2f} us per delivery",
                       r.generator_cpu_seconds * 1e6 / static_cast<double>(r.deliveries));
  }
  out += "\n";
  if (r.options.workload == Workload::Shared) {
    out += "  per worker:";
    for (std::size_t i = 0; i < r.worker_deliveries.size(); ++i) {
      out += fmt::format(" w{}={}", i, r.worker_deliveries[i]);
    }
    out += "\n";
  }
  if (r.gaps > 0) out += fmt::format("  {} Gap records received\n", r.gaps);
  for (const std::string& e : r.errors) out += fmt::format("  error: {}\n", e);
  // The verdict also fails on connection errors, so FAILED can stand beside a delivery check that
  // found nothing wrong.
  out += fmt::format("  check {}: {}\n", r.passed() ? "passed" : "FAILED", r.check.describe());
  return out;
}

}  // namespace zolt::bench
