// Topic matching and retained-log costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "topics/topics.h"

namespace {

using namespace zolt::topics;

void BM_TopicMatches(benchmark::State& state) {
  // A mix of single-level wildcards, trailing "#" and an exact match. The third pair is the one
  // mismatch, and it differs only at the fourth level, so the matcher cannot give up early.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"site/+/sensor/temperature", "site/42/sensor/temperature"},
      {"site/42/#", "site/42/sensor/humidity"},
      {"site/+/+/pressure", "site/42/sensor/temperature"},
      {"+/+/+/+", "plant/7/line/3"},
      {"site/42/sensor/temperature", "site/42/sensor/temperature"},
      {"#", "plant/7/line/3"},
  };
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the six pairs, so the reported time is an average over them.
    const auto& [filter, topic] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(topic_matches(filter, topic));
  }
}
BENCHMARK(BM_TopicMatches);

// Every append trims the oldest message, and the de-duplication window holds about `range(0)`
// entries: the clock moves 600 s / range(0) per append, so each append also expires one entry.
void BM_AppendRetainedFullLog(benchmark::State& state) {
  const auto window = static_cast<std::uint64_t>(state.range(0));
  // 10000 entries give a step of 60 ms, 100000 entries one of 6 ms.
  const auto step = std::chrono::nanoseconds(std::chrono::seconds(600)) / window;
  // The store's clock holds a reference to this variable and advances it on each reading, so it
  // must be declared before the store and outlive it.
  Instant now{};
  // Only the message limit is meant to bite: 1000 payloads of 256 bytes are far below 1 GiB, and
  // at 60 ms apart they span 60 s, well under the 3600 s age limit.
  TopicStore store(RetentionLimits{.max_bytes = 1 << 30, .max_messages = 1000, .max_age_seconds = 3600},
                   [&now, step] { return now += step; });
  const auto topic = make_shared_text("site/42/sensor/temperature");
  const auto client = make_shared_text("sensor-gateway-0042");
  const std::string payload(256, 'p');
  std::uint64_t seq = 1;
  // Fills both the log and the window before timing. For 10000 entries this makes 11000 appends,
  // or 660 s of simulated time, which is past the 600 s window.
  for (; seq <= window + 1000; ++seq) {
    store.append_retained(*topic, payload, zolt::Json::object(), Publisher{client, "gateway", "conn-1", seq});
  }
  for (auto _ : state) {
    // The sequence carries on from the filling loop, so no timed append repeats an earlier one.
    auto r = store.append_retained(*topic, payload, zolt::Json::object(),
                                   Publisher{client, "gateway", "conn-1", seq++});
    benchmark::DoNotOptimize(r);
  }
  state.counters["dedup_entries"] = static_cast<double>(store.dedup_entries());
}
BENCHMARK(BM_AppendRetainedFullLog)->Arg(10000)->Arg(100000);

void BM_ReplayMatching(benchmark::State& state) {
  TopicStore store(RetentionLimits{.max_bytes = 1 << 30, .max_messages = 10000, .max_age_seconds = 600});
  const auto topic = make_shared_text("site/42/sensor/temperature");
  const auto client = make_shared_text("sensor-gateway-0042");
  // Exactly as many messages as the store's limit allows, so the count limit trims none of them.
  for (int i = 0; i < 10000; ++i) {
    store.append_retained(*topic, std::string(64, 'p'), zolt::Json::object(), Publisher{client, "gateway", "conn-1", 0});
  }
  // These topics have "other" as their third level, so the filter below does not match them and
  // the replay has to pass them over.
  for (int t = 0; t < 100; ++t) {
    store.append_retained("site/" + std::to_string(t) + "/other/topic", "p",
                          zolt::Json::object(), Publisher{client, "gateway", "conn-1", 0});
  }
  for (auto _ : state) {
    auto replay = store.replay_matching("site/+/sensor/#", 1);
    benchmark::DoNotOptimize(replay);
  }
  // Messages put in the matching topic; the 100 in other topics are left out.
  state.counters["messages"] = 10000;
}
BENCHMARK(BM_ReplayMatching);

}  // namespace
