// Loopback benchmarks of the broker core with AES-only sessions: Ping/Pong round trips (1 and 100
// sessions, log filter at "warn" and "info") and publish-to-delivery (1 to 1, 1 to 100 fan-out,
// 10 publishers to 10 subscribers on separate topics, one share group of 4 workers; 256 B and
// 16 KiB payloads; every subscriber acknowledges). Each reports rates and p50/p99 latency. Also
// the memory a queued record holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "broker/delivery.h"
#include "broker_test_support.h"
#include "common/event.h"

namespace {

using zolt::broker::test::Broker;
using zolt::broker::test::Mode;
using zolt::broker::test::Principal;
using zolt::protocol::RecordType;
using zolt::test::ZoltClient;
using Clock = std::chrono::steady_clock;

// Stands in for the console: receives every event that passes the filter.
class CountingLayer : public zolt::events::Layer {
 public:
  void on_event(const zolt::events::Event& e) override { count_ += e.fields.size(); }
  std::size_t count_ = 0;
};

void install_filter(bool info) {
  zolt::events::install(zolt::events::Filter::at_level(info ? zolt::events::Level::kInfo
                                                           : zolt::events::Level::kWarn),
                        {std::make_shared<CountingLayer>()});
}

const Principal kUser{"bench", "bench", "bench-password-1", {"#"}, {"#"}};
const Principal kWorker{"worker", "worker", "worker-password-1", {}, {"#"},
                        {{"#", "shared", "g"}}};

struct Latencies {
  std::vector<double> us;
  void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  void report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

void BM_PingPong(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  install_filter(state.range(1) != 0);
  {
    Broker broker(Mode::kAesOnly, {kUser});
    std::vector<std::unique_ptr<ZoltClient>> clients;
    for (std::size_t i = 0; i < sessions; ++i) clients.push_back(broker.login(kUser));
    Latencies lat;
    std::vector<Clock::time_point> sent(sessions);
    std::int64_t trips = 0;
    for (auto _ : state) {
      for (std::size_t i = 0; i < sessions; ++i) {
        sent[i] = Clock::now();
        (void)clients[i]->send(RecordType::Ping, {{"requestId", "p"}});
      }
      for (std::size_t i = 0; i < sessions; ++i) {
        if (!clients[i]->expect(RecordType::Pong).ok()) state.SkipWithError("no Pong");
        lat.add(Clock::now() - sent[i]);
      }
      trips += static_cast<std::int64_t>(sessions);
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(trips),
                                                             benchmark::Counter::kIsRate);
    lat.report(state);
  }
  zolt::events::uninstall();
}
BENCHMARK(BM_PingPong)
    ->ArgsProduct({{1, 100}, {0, 1}})
    ->ArgNames({"sessions", "info"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Publishers each publish to their own topic; every subscriber of that topic receives and acks.
void run_delivery(benchmark::State& state, std::size_t publishers, std::size_t subscribers_per_topic,
                  bool shared) {
  install_filter(false);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  {
    Broker broker(Mode::kAesOnly, {kUser, kWorker});
    std::vector<std::unique_ptr<ZoltClient>> pubs;
    std::vector<std::vector<std::unique_ptr<ZoltClient>>> subs(publishers);
    for (std::size_t p = 0; p < publishers; ++p) {
      pubs.push_back(broker.login(kUser));
      for (std::size_t s = 0; s < subscribers_per_topic; ++s) {
        auto c = broker.login(shared ? kWorker : kUser);
        zolt::test::SubscribeOptions o{.filter = "t/" + std::to_string(p), .subscription_id = "s"};
        if (shared) o.share_group = "g";
        if (!c->subscribe(o).ok()) state.SkipWithError("subscribe failed");
        subs[p].push_back(std::move(c));
      }
    }
    Latencies lat;
    std::int64_t delivered = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
      std::vector<Clock::time_point> sent(publishers);
      for (std::size_t p = 0; p < publishers; ++p) {
        sent[p] = Clock::now();
        (void)pubs[p]->send(RecordType::Publish,
                            ZoltClient::publish_header("t/" + std::to_string(p), "r", {}), payload);
      }
      for (std::size_t p = 0; p < publishers; ++p) {
        // In a share group message n goes to worker n mod 4, in registration order.
        const std::size_t first = shared ? round % subscribers_per_topic : 0;
        const std::size_t count = shared ? 1 : subscribers_per_topic;
        for (std::size_t k = 0; k < count; ++k) {
          auto& sub = *subs[p][first + k];
          auto m = sub.expect(RecordType::Message);
          if (!m.ok()) {
            state.SkipWithError(m.error().joined().c_str());
            return;
          }
          lat.add(Clock::now() - sent[p]);
          (void)sub.ack("s", m->header["topic"], m->header["topicSequence"].get<std::uint64_t>());
          ++delivered;
        }
        if (!pubs[p]->expect(RecordType::PubAck).ok()) state.SkipWithError("no PubAck");
      }
      ++round;
    }
    state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(delivered),
                                                           benchmark::Counter::kIsRate);
    lat.report(state);
  }
  zolt::events::uninstall();
}

void BM_OneToOne(benchmark::State& state) { run_delivery(state, 1, 1, false); }
void BM_FanOutTo100(benchmark::State& state) { run_delivery(state, 1, 100, false); }
void BM_TenPairs(benchmark::State& state) { run_delivery(state, 10, 1, false); }
void BM_ShareGroupOf4(benchmark::State& state) { run_delivery(state, 1, 4, true); }

#define ZOLT_DELIVERY_BENCH(fn) \
  BENCHMARK(fn)->Arg(256)->Arg(16384)->ArgName("payload")->UseRealTime()->Unit(benchmark::kMicrosecond)
ZOLT_DELIVERY_BENCH(BM_OneToOne);
ZOLT_DELIVERY_BENCH(BM_FanOutTo100);
ZOLT_DELIVERY_BENCH(BM_TenPairs);
ZOLT_DELIVERY_BENCH(BM_ShareGroupOf4);

// A publish's routing cost against the number of unrelated subscriptions on the broker: the index
// keeps it flat.
void BM_IndexMatch(benchmark::State& state) {
  zolt::broker::SubscriptionIndex index;
  std::vector<std::shared_ptr<zolt::broker::Session>> sessions;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    auto s = zolt::broker::new_session_state(nullptr, {});
    index.add(s, "s", "other/" + std::to_string(i) + "/#", "");
    sessions.push_back(std::move(s));
  }
  auto mine = zolt::broker::new_session_state(nullptr, {});
  index.add(mine, "s", "site/+/temp", "");
  for (auto _ : state) benchmark::DoNotOptimize(index.match("site/7/temp"));
}
BENCHMARK(BM_IndexMatch)->Arg(10)->Arg(10000);

// What a queued record holds on the heap beyond its encoded bytes, which the outbound budget
// charges as kRoutedRecordAllowance or kJsonRecordAllowance: the queue's entry and the record, for
// a Message (its header text and payload are shared with the other deliveries of the message and
// not counted) and for a PubAck (a JSON object of six members). Measured from the allocator's own
// count.
void BM_QueuedRecordMemory(benchmark::State& state) {
  namespace b = zolt::broker;
  const bool message = state.range(0) == 1;
  constexpr std::size_t kRecords = 10000;
  auto published = std::make_shared<zolt::topics::PublishedMessage>();
  published->topic = std::make_shared<const std::string>("bench/run-0123456789/1to1/0");
  published->payload = std::make_shared<const std::string>(256, 'p');
  published->publisher_client_id = std::make_shared<const std::string>("zolt-admin");
  published->sequence = 123456;
  const b::MessageHeaderBase base = b::message_header_base(*published);
  double per_record = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto queue = std::make_shared<b::Outbound>(io.get_executor(), std::size_t{1} << 40);
    const auto before = mallinfo2().uordblks;
    for (std::size_t i = 0; i < kRecords; ++i) {
      b::OutboundRecord record;
      if (message) {
        record.record_type = zolt::protocol::RecordType::Message;
        record.payload = published->payload;
        record.routed = b::RoutedMessage{base, "\"subscription-000001\"", 1765000000000, false};
      } else {
        record.record_type = zolt::protocol::RecordType::PubAck;
        record.header = zolt::Json{{"requestId", "c" + std::to_string(100000 + i)},
                                   {"publisherSessionId", "Zm9vYmFyYmF6cXV4cXV1eA"},
                                   {"publisherSequence", 100000 + i},
                                   {"topic", "bench/run-0123456789/1to1/0"},
                                   {"topicSequence", 100000 + i},
                                   {"duplicate", false}};
      }
      (void)queue->offer(std::move(record), 1);
    }
    per_record = static_cast<double>(mallinfo2().uordblks - before) / kRecords;
  }
  state.counters["heapBytesPerRecord"] = per_record;
  state.counters["allowance"] =
      static_cast<double>(message ? b::kRoutedRecordAllowance : b::kJsonRecordAllowance);
}
BENCHMARK(BM_QueuedRecordMemory)->Arg(1)->Arg(0)->ArgName("message")->Iterations(3);

}  // namespace
