/*
 * Measures how much the broker's resident memory grows while one publisher sends to subscribers
 * that do not read. The subscribers connect first, then memory is sampled, then the messages go
 * out in windows, and a second sample is taken once growth has levelled off. The order matters: a
 * first sample taken before the subscribers connected would add the cost of their sessions to the
 * result.
 */
#include "zolt_bench/stalled.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "zolt_bench/proc_stats.h"
#include "zolt_bench/runner.h"

namespace zolt::bench {
namespace {

// Resident bytes of the broker once they have stopped growing: its writers have filled what the
// stalled sockets take and their queues.
Result<ProcessSample> settled_sample(int pid) {
  ZOLT_TRY(ProcessSample last, sample_process(pid));
  // At most 50 waits of 200 ms, about 10 seconds; a broker still growing by then yields its latest
  // sample.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ZOLT_TRY(ProcessSample now, sample_process(pid));
    // Growth of up to 1 MiB between two samples counts as settled, and so does shrinking.
    const bool settled = now.rss_bytes <= last.rss_bytes + (1 << 20);
    last = now;
    if (settled) break;
  }
  return last;
}

}  // namespace

Result<Json> run_stalled(const BenchOptions& o, const std::string& password) {
  if (o.broker_pid == 0) return Error("the stalled run needs --broker-pid");
  const std::string topic = fmt::format("{}/stalled/{}", o.topic_prefix, o.payload_bytes);
  std::vector<std::unique_ptr<test::ZoltClient>> stalled;
  for (std::size_t i = 0; i < o.subscribers; ++i) {
    ZOLT_TRY(auto client, open_session(o, password).context("connect subscriber {}", i));
    ZOLT_TRY_STATUS(client->subscribe({.filter = topic, .subscription_id = "stalled"}));
    stalled.push_back(std::move(client));
  }
  ZOLT_TRY(auto publisher, open_session(o, password).context("connect publisher"));
  ZOLT_TRY(ProcessSample before, sample_process(o.broker_pid));

  const std::string payload(o.payload_bytes, 's');
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < o.messages;) {
    std::uint64_t batch = 0;
    // With 10 messages and a window of 4 the batches are 4, 4 and 2, each acknowledged in full
    // before the next is queued.
    for (; batch < o.window && sent < o.messages; ++batch, ++sent) {
      ZOLT_TRY_STATUS(publisher->queue(
          protocol::RecordType::Publish,
          test::ZoltClient::publish_header(topic, publisher->next_request_id(), {}), payload));
    }
    ZOLT_TRY_STATUS(publisher->flush());
    for (std::uint64_t i = 0; i < batch; ++i)
      ZOLT_TRY_STATUS(publisher->expect(protocol::RecordType::PubAck).context("PubAck"));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ZOLT_TRY(ProcessSample after, settled_sample(o.broker_pid));

  Json j;
  j["workload"] = "stalled";
  j["transport"] = transport_name(o.transport);
  j["payloadBytes"] = o.payload_bytes;
  j["messages"] = o.messages;
  j["window"] = o.window;
  j["subscribers"] = o.subscribers;
  j["publishSeconds"] = seconds;
  j["brokerRssBeforeBytes"] = before.rss_bytes;
  j["brokerRssAfterBytes"] = after.rss_bytes;
  j["brokerPeakRssBytes"] = after.peak_rss_bytes;
  // Shrunken memory counts as 0, as the unsigned difference would wrap; 100 MiB of growth over 50
  // subscribers gives 2 MiB each.
  j["brokerRssPerSubscriberBytes"] =
      (after.rss_bytes > before.rss_bytes ? after.rss_bytes - before.rss_bytes : 0) / o.subscribers;
  return j;
}

}  // namespace zolt::bench
