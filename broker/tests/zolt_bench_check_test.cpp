// The load generator's own judgement: the exactly-once ledger, the latency quantiles, the payload
// stamp, the workload plans and the /proc parsing. A wrong answer here would make a benchmark
// pass that should fail, or report figures that are not what was measured.
#include <gtest/gtest.h>

#include <unistd.h>

#include "zolt_bench/delivery_check.h"
#include "zolt_bench/latency_histogram.h"
#include "zolt_bench/options.h"
#include "zolt_bench/payload.h"
#include "zolt_bench/proc_stats.h"
#include "zolt_bench/report.h"

namespace zolt::bench {
namespace {

TEST(ZoltBenchCheck, BroadcastNeedsEveryMessageOnceAtEveryReceiver) {
  DeliveryLedger complete(100), partial(100);
  for (std::uint64_t i = 0; i < 100; ++i) complete.mark(i);
  // Marks the 50 even indexes, 0 to 98, so the 50 odd ones are missing.
  for (std::uint64_t i = 0; i < 100; i += 2) partial.mark(i);
  partial.mark(4);    // a duplicate
  partial.mark(100);  // not a message of this run

  EXPECT_TRUE(check_broadcast({&complete}).passed());
  // Expected is 100 messages times two ledgers. Delivered counts distinct messages, 100 + 50; the
  // second mark of 4 and the out-of-range 100 are counted apart and do not raise it.
  const CheckResult r = check_broadcast({&complete, &partial});
  EXPECT_FALSE(r.passed());
  EXPECT_EQ(r.expected, 200u);
  EXPECT_EQ(r.delivered, 150u);
  EXPECT_EQ(r.missing, 50u);
  EXPECT_EQ(r.duplicates, 1u);
  EXPECT_EQ(r.foreign, 1u);
}

TEST(ZoltBenchCheck, SharedGroupNeedsEveryMessageOnceAcrossWorkers) {
  DeliveryLedger a(10), b(10), c(10);
  // Odd messages go to a and even ones to b, so each worker holds only five and the group is
  // complete only when the ledgers are taken together.
  for (std::uint64_t i = 0; i < 10; ++i) (i % 2 ? a : b).mark(i);
  EXPECT_TRUE(check_shared({&a, &b, &c}).passed());  // an idle worker is no fault

  // Message 3 is odd, so a already has it. No single ledger saw it twice; the duplicate shows only
  // across workers.
  c.mark(3);  // two workers got message 3
  CheckResult twice = check_shared({&a, &b, &c});
  EXPECT_EQ(twice.duplicates, 1u);
  EXPECT_FALSE(twice.passed());

  DeliveryLedger d(10), e(10);
  // Stops at 8, so message 9 reaches neither worker.
  for (std::uint64_t i = 0; i < 9; ++i) d.mark(i);
  CheckResult lost = check_shared({&d, &e});
  EXPECT_EQ(lost.missing, 1u);
  EXPECT_EQ(lost.delivered, 9u);
  EXPECT_FALSE(lost.passed());
  // A group that received its messages once each is not judged per worker.
  EXPECT_FALSE(check_broadcast({&d, &e}).passed());
}

TEST(ZoltBenchCheck, HistogramQuantilesStayWithinItsResolution) {
  LatencyHistogram h;
  // An empty histogram answers 0 rather than failing.
  EXPECT_EQ(h.quantile(0.5), 0u);
  // The values are evenly spaced, so quantile q should lie near q times 100 ms, for example 50e6
  // ns at 0.5.
  for (std::uint64_t v = 1; v <= 100000; ++v) h.record(v * 1000);  // 1 us .. 100 ms
  struct Case {
    double q;
    double expected;
  } cases[] = {{0.5, 50e6}, {0.99, 99e6}, {0.999, 99.9e6}, {1.0, 100e6}};
  for (const Case& c : cases) {
    const double got = static_cast<double>(h.quantile(c.q));
    // Buckets round values, so the allowed error is relative: one sixtieth, or about 0.83 ms at
    // the 50 ms median.
    EXPECT_NEAR(got, c.expected, c.expected / 60) << c.q;
  }
  // The maximum is compared exactly, without the tolerance that quantiles get.
  EXPECT_EQ(h.max(), 100000000u);

  LatencyHistogram small, big;
  for (int i = 0; i < 99; ++i) small.record(10);
  big.record(1 << 30);
  // After merging, 99 of 100 samples are 10, so the median stays there and only the top quantile
  // reaches the single large one.
  small.merge(big);
  EXPECT_EQ(small.count(), 100u);
  EXPECT_EQ(small.quantile(0.5), 10u);
  EXPECT_EQ(small.quantile(1.0), 1u << 30);
}

TEST(ZoltBenchCheck, HistogramBucketsCoverEveryValueInOrder) {
  // The values sit on both sides of 64 and 128, where a bucket boundary is easy to get wrong, and
  // at both ends of the 64-bit range.
  const std::uint64_t values[] = {0, 1, 63, 64, 65, 127, 128, 1000, 123456789, ~std::uint64_t{0}};
  int previous = -1;
  for (std::uint64_t v : values) {
    const int b = LatencyHistogram::bucket_of(v);
    ASSERT_LT(b, LatencyHistogram::kBuckets);
    // Not strictly greater, since neighbouring values may share a bucket.
    EXPECT_GE(b, previous);
    // For the largest 64-bit value this forces the upper bound to be that value itself, so the
    // computation must not overflow.
    EXPECT_GE(LatencyHistogram::bucket_upper(b), v);
    previous = b;
  }
}

TEST(ZoltBenchCheck, PayloadCarriesStampAndSize) {
  std::string payload;
  write_payload(payload, 256, {123456789012345ull, 42, 7});
  // The requested size includes the header, not just the filler after it.
  EXPECT_EQ(payload.size(), 256u);
  auto stamp = read_payload(payload);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->sent_ns, 123456789012345ull);
  EXPECT_EQ(stamp->index, 42u);
  EXPECT_EQ(stamp->publisher, 7u);
  // One byte short of a full header yields no stamp, rather than one read from partial data.
  EXPECT_FALSE(read_payload(payload.substr(0, kPayloadHeaderBytes - 1)).has_value());
}

TEST(ZoltBenchCheck, PlansGiveEachWorkloadItsConnections) {
  // Only the message count and workload are set, so the connection counts below rest on the
  // defaults of BenchOptions; changing a default means changing this table.
  BenchOptions o;
  o.messages = 1000;
  struct Case {
    Workload w;
    std::size_t publishers, receivers;
    std::uint64_t expected;
  } cases[] = {{Workload::OneToOne, 1, 1, 1000},
               {Workload::Fanout, 1, 100, 100000},
               {Workload::Pairs, 10, 10, 10000},
               {Workload::Shared, 1, 4, 1000}};
  // Expected counts deliveries, not publications: fanout gives 1000 x 100, pairs 10 x 1000, while
  // a shared group splits its 1000 among four workers.
  for (const Case& c : cases) {
    o.workload = c.w;
    const WorkloadPlan plan = plan_workload(o, "run");
    EXPECT_EQ(plan.publishers.size(), c.publishers) << workload_name(c.w);
    EXPECT_EQ(plan.receivers.size(), c.receivers) << workload_name(c.w);
    EXPECT_EQ(plan.expected_deliveries, c.expected) << workload_name(c.w);
    for (const ReceiverPlan& r : plan.receivers) {
      // A receiver names its publisher by index into the plan, and must subscribe to that
      // publisher's topic or its ledger could not fill.
      EXPECT_EQ(r.filter, plan.publishers[r.publisher].topic);
      EXPECT_EQ(r.share_group.empty(), c.w != Workload::Shared);
    }
  }
  o.workload = Workload::Pairs;
  const WorkloadPlan pairs = plan_workload(o, "run");
  // With a common topic each receiver would also get the other pairs' messages.
  EXPECT_NE(pairs.publishers[0].topic, pairs.publishers[1].topic);
  EXPECT_EQ(pairs.receivers[3].publisher, 3u);
  EXPECT_NE(pairs.publishers[0].publisher_session_id, pairs.publishers[1].publisher_session_id);
}

TEST(ZoltBenchCheck, OptionsRefuseRunsThatCannotBeChecked) {
  BenchOptions o;
  // Makes the base options valid, so that each refusal below comes from the one field changed in
  // its copy.
  o.password_file = "/dev/null";
  EXPECT_TRUE(validate_options(o).ok());
  BenchOptions small = o;
  // A payload smaller than the header has no room for the stamp that identifies the message.
  small.payload_bytes = kPayloadHeaderBytes - 1;
  EXPECT_FALSE(validate_options(small).ok());
  BenchOptions none = o;
  none.messages = 0;
  EXPECT_FALSE(validate_options(none).ok());
  EXPECT_FALSE(parse_workload("fan-out").ok());
  EXPECT_EQ(*parse_workload("shared"), Workload::Shared);
}

TEST(ZoltBenchCheck, ProcParsingReadsCpuAndPeakMemory) {
  // A command name with blanks and parentheses must not shift the fields.
  const std::string stat =
      "4242 (zolt (broker) x) S 1 4242 4242 0 -1 4194560 1234 0 0 0 150 25 0 0 20 0 9 0 100 "
      "1000000 500 18446744073709551615\n";
  auto ticks = parse_stat_cpu_ticks(stat);
  ASSERT_TRUE(ticks.ok()) << ticks.error().joined();
  // User and system time are fields 14 and 15, here 150 + 25 ticks.
  EXPECT_EQ(*ticks, 175u);
  const std::string_view status =
      "Name:\tzolt\nVmPeak:\t  9000 kB\nVmHWM:\t    4096 kB\nVmRSS:\t 100 kB\n";
  auto rss = parse_status_peak_rss(status);
  ASSERT_TRUE(rss.ok());
  // The peak comes from VmHWM, the resident high-water mark, not from VmPeak, which counts virtual
  // memory. The kB figure is returned as bytes.
  EXPECT_EQ(*rss, 4096u * 1024);
  auto now = parse_status_bytes(status, "VmRSS");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, 100u * 1024);
  // A missing label or a line cut short is an error, not a zero that could pass for a measurement.
  EXPECT_FALSE(parse_status_peak_rss("Name:\tzolt\n").ok());
  EXPECT_FALSE(parse_stat_cpu_ticks("4242 (zolt) S 1 2").ok());

  // Reads the test's own live /proc entry, whose figures vary, so only a nonzero peak is required.
  auto self = sample_process(static_cast<int>(getpid()));
  ASSERT_TRUE(self.ok()) << self.error().joined();
  EXPECT_GT(self->peak_rss_bytes, 0u);
}

TEST(ZoltBenchCheck, ReportFailsARunWithErrorsEvenWhenCountsMatch) {
  RunSummary run;
  run.options.workload = Workload::Shared;
  run.deliveries = 10;
  run.seconds = 2;
  run.check.expected = run.check.delivered = 10;
  run.worker_deliveries = {6, 4};
  Json j = report_json(run);
  EXPECT_EQ(j["passed"], true);
  EXPECT_EQ(j["deliveriesPerSecond"], 5.0);
  EXPECT_EQ(j["workerDeliveries"], Json::array({6, 4}));
  // No broker CPU time was put into this run, so the figure is null instead of a misleading 0.
  EXPECT_TRUE(j["brokerCpuSecondsPerMillionDeliveries"].is_null());

  // The counts still agree at 10 of 10; the error alone must turn the verdict in both the JSON and
  // the text.
  run.errors.push_back("receive as s1: connection closed by the broker");
  EXPECT_EQ(report_json(run)["passed"], false);
  EXPECT_NE(report_text(run).find("FAILED"), std::string::npos);
}

}  // namespace
}  // namespace zolt::bench
