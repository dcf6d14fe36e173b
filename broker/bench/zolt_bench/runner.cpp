#include "zolt_bench/runner.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/base64url.h"
#include "common/secure.h"
#include "support/zolt_client.h"
#include "zolt_bench/payload.h"
#include "zolt_bench/proc_stats.h"

namespace zolt::bench {

using protocol::RecordType;
using test::ClientOptions;
using test::ZoltClient;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

struct Shared {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> deliveries{0};
  // First deliveries of a message at a receiver: what ends a run, so that a repeat does not stop
  // it before the last message is in.
  std::atomic<std::uint64_t> unique{0};
  std::atomic<std::uint64_t> start_ns{0};
};

struct Receiver {
  const ReceiverPlan* plan = nullptr;
  std::unique_ptr<ZoltClient> client;
  DeliveryLedger ledger;
  LatencyHistogram latency;
  std::uint64_t deliveries = 0;
  std::uint64_t gaps = 0;
  std::uint64_t last_ns = 0;
  std::optional<Error> error;
};

struct Publisher {
  const PublisherPlan* plan = nullptr;
  std::size_t index = 0;
  std::unique_ptr<ZoltClient> client;
  std::uint64_t acked = 0;
  std::uint64_t duplicates = 0;
  std::atomic<bool> finished{false};
  std::optional<Error> error;
};

ClientOptions client_options(const BenchOptions& o) {
  ClientOptions c;
  c.host = o.host;
  c.port = o.port;
  c.tls = o.transport == Transport::Tls;
  c.tls_ca_file = o.tls_ca_file;
  c.tls_verify = !o.tls_insecure;
  c.broker_public_key = o.broker_public_key;
  c.timeout = std::chrono::milliseconds(10000);
  return c;
}

// Connects and authenticates one session, refusing a broker whose modes are not the requested
// transport (a benchmark labelled AES-only must not silently run plain).
Result<std::unique_ptr<ZoltClient>> open_session(const BenchOptions& o, const std::string& password) {
  ZOLT_TRY(auto client, ZoltClient::connect(client_options(o)));
  ZOLT_TRY_STATUS(client->handshake(o.client_id, o.username, password));
  const Json& ack = *client->hello_ack();
  const bool sealing = ack.value("encryptionRequired", false);
  const bool tls = ack.value("tlsRequired", false);
  const Transport actual = tls ? Transport::Tls : sealing ? Transport::AesOnly : Transport::Plain;
  if (actual != o.transport) {
    return Error::format("broker speaks {} but the run asked for {}", transport_name(actual),
                         transport_name(o.transport));
  }
  return client;
}

void receive_loop(Receiver& r, const WorkloadPlan& plan, const PublisherPlan& source, Shared& s,
                  std::uint64_t messages) {
  ZoltClient& c = *r.client;
  for (;;) {
    if (s.stop.load(std::memory_order_relaxed)) break;
    if (!plan.shared && r.ledger.unique() == messages) break;
    auto record = c.receive(kPoll);
    if (!record) {
      if (record.error().message().starts_with("timed out")) continue;
      r.error = std::move(record).error().context("receive as {}", r.plan->subscription_id);
      break;
    }
    const std::uint64_t now = now_ns();
    if (record->record_type == RecordType::Gap) {
      ++r.gaps;
      continue;
    }
    if (record->record_type != RecordType::Message) continue;
    const Json& h = record->header;
    const auto stamp = read_payload(record->payload);
    const std::string topic = h.value("topic", "");
    if (!stamp || topic != source.topic || stamp->publisher != r.plan->publisher) {
      r.ledger.mark(messages);  // out of range: counted as foreign
    } else {
      const std::uint64_t before = r.ledger.unique();
      r.ledger.mark(stamp->index);
      if (r.ledger.unique() != before) s.unique.fetch_add(1, std::memory_order_relaxed);
      r.latency.record(now > stamp->sent_ns ? now - stamp->sent_ns : 0);
    }
    ++r.deliveries;
    r.last_ns = now;
    s.deliveries.fetch_add(1, std::memory_order_relaxed);
    auto ack = c.ack(h.value("subscriptionId", ""), topic, h.value("topicSequence", std::uint64_t{0}),
                     false);
    if (!ack) {
      r.error = std::move(ack).error();
      break;
    }
  }
  (void)c.flush();
}

void publish_loop(Publisher& p, const BenchOptions& o, Shared& s) {
  ZoltClient& c = *p.client;
  while (!s.go.load(std::memory_order_acquire)) std::this_thread::sleep_for(1ms);
  const std::uint64_t start = now_ns();
  const double period_ns = o.rate > 0 ? 1e9 / o.rate : 0;
  std::uint64_t sent = 0;
  std::string payload;
  test::PublishOptions po;
  po.publisher_session_id = p.plan->publisher_session_id;
  const auto idle = std::chrono::duration<double>(o.idle_timeout_seconds);
  auto last_progress = std::chrono::steady_clock::now();
  while (p.acked < o.messages && !s.stop.load(std::memory_order_relaxed)) {
    std::uint64_t now = now_ns();
    bool queued = false;
    while (sent < o.messages && sent - p.acked < o.window &&
           (period_ns == 0 || static_cast<double>(now - start) >= static_cast<double>(sent) * period_ns)) {
      write_payload(payload, o.payload_bytes, {now, sent, static_cast<std::uint32_t>(p.index)});
      po.publisher_sequence = sent + 1;
      auto q = c.queue(RecordType::Publish,
                       ZoltClient::publish_header(p.plan->topic, c.next_request_id(), po), payload);
      if (!q) {
        p.error = std::move(q).error();
        return;
      }
      ++sent;
      queued = true;
      now = now_ns();
    }
    if (queued) {
      if (auto f = c.flush(); !f) {
        p.error = std::move(f).error();
        return;
      }
    }
    // Wait for acknowledgements, but no longer than the next paced send is due.
    test::Timeout wait = kPoll;
    if (period_ns > 0 && sent < o.messages && sent - p.acked < o.window) {
      const double due = static_cast<double>(start) + static_cast<double>(sent) * period_ns;
      const double left = due - static_cast<double>(now_ns());
      wait = test::Timeout(left > 0 ? static_cast<std::int64_t>(left / 1000) : 0);
    }
    auto record = c.receive(wait);
    if (!record) {
      if (!record.error().message().starts_with("timed out")) {
        p.error = std::move(record).error();
        return;
      }
      if (std::chrono::steady_clock::now() - last_progress > idle) {
        p.error = Error::format("no PubAck for {} s ({} of {} acknowledged)", o.idle_timeout_seconds,
                                p.acked, o.messages);
        return;
      }
      continue;
    }
    if (record->record_type == RecordType::PubAck) {
      ++p.acked;
      if (record->header.value("duplicate", false)) ++p.duplicates;
      last_progress = std::chrono::steady_clock::now();
    } else if (record->record_type == RecordType::Error) {
      p.error = Error::format("Publish refused: {}", record->header.value("code", ""));
      return;
    }
  }
  if (p.duplicates > 0) {
    p.error = Error::format("{} publishes were acknowledged as duplicates", p.duplicates);
  }
}

// CPU seconds of this process so far, so a report shows whether the generator itself was the limit.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::string random_run_id() {
  auto bytes = random_array<6>();
  return bytes ? base64url_encode(*bytes) : std::string("run");
}

void print_progress(const BenchOptions& o, const WorkloadPlan& plan, const Shared& s) {
  const std::uint64_t done = s.deliveries.load(std::memory_order_relaxed);
  const double secs = static_cast<double>(now_ns() - s.start_ns.load()) / 1e9;
  fmt::print(stderr, "zolt-bench {}: {:.1f}% ({} of {} deliveries), {:.0f} deliveries/s\n",
             workload_name(o.workload),
             100.0 * static_cast<double>(done) / static_cast<double>(plan.expected_deliveries), done,
             plan.expected_deliveries, secs > 0 ? static_cast<double>(done) / secs : 0);
}

}  // namespace

Result<RunSummary> run_workload(const BenchOptions& o, const std::string& password) {
  const WorkloadPlan plan = plan_workload(o, random_run_id());
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::unique_ptr<Publisher>> publishers;
  for (const ReceiverPlan& rp : plan.receivers) {
    auto r = std::make_unique<Receiver>();
    r->plan = &rp;
    r->ledger = DeliveryLedger(o.messages);
    receivers.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < plan.publishers.size(); ++i) {
    auto p = std::make_unique<Publisher>();
    p->plan = &plan.publishers[i];
    p->index = i;
    publishers.push_back(std::move(p));
  }

  // The first session authenticates alone so that the others find the broker's authentication
  // cache warm instead of all hashing the password at once.
  ZOLT_TRY(auto first, open_session(o, password).context("open the first session"));
  std::vector<std::optional<Error>> setup_errors(receivers.size() + publishers.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < receivers.size() + publishers.size(); ++i) {
      threads.emplace_back([&, i] {
        auto session = i == 0 ? Result<std::unique_ptr<ZoltClient>>(std::move(first))
                              : open_session(o, password);
        if (!session) {
          setup_errors[i] = std::move(session).error();
          return;
        }
        if (i < receivers.size()) {
          Receiver& r = *receivers[i];
          test::SubscribeOptions so{.filter = r.plan->filter,
                                    .subscription_id = r.plan->subscription_id,
                                    .from = std::nullopt,
                                    .share_group = std::nullopt,
                                    .worker_id = r.plan->worker_id};
          if (!r.plan->share_group.empty()) so.share_group = r.plan->share_group;
          auto sub = (*session)->subscribe(so);
          if (!sub) {
            setup_errors[i] = std::move(sub).error().context("subscribe {}", r.plan->filter);
            return;
          }
          if (!r.plan->share_group.empty() && sub->value("deliveryMode", "") != "shared") {
            setup_errors[i] = Error::format("subscription to {} is not shared in {}", r.plan->filter,
                                            r.plan->share_group);
            return;
          }
          r.client = std::move(*session);
        } else {
          publishers[i - receivers.size()]->client = std::move(*session);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (auto& e : setup_errors) {
    if (e) return std::move(*e).context("set up the {} workload", workload_name(o.workload));
  }

  Shared shared;
  std::optional<ProcessSample> before;
  if (o.broker_pid > 0) {
    ZOLT_TRY(auto sample, sample_process(o.broker_pid));
    before = sample;
  }
  const double own_cpu_before = own_cpu_seconds();
  std::vector<std::thread> threads;
  for (auto& r : receivers) {
    threads.emplace_back([&, rp = r.get()] {
      receive_loop(*rp, plan, plan.publishers[rp->plan->publisher], shared, o.messages);
    });
  }
  for (auto& p : publishers) {
    threads.emplace_back([&, pp = p.get()] {
      publish_loop(*pp, o, shared);
      pp->finished.store(true);
    });
  }
  shared.start_ns.store(now_ns());
  shared.go.store(true, std::memory_order_release);

  // Stop when every expected delivery arrived, or when nothing has moved for the idle time-out.
  const auto idle = std::chrono::duration<double>(o.idle_timeout_seconds);
  const auto progress_every = std::chrono::duration<double>(o.progress_seconds);
  auto last_change = std::chrono::steady_clock::now();
  auto last_progress = last_change;
  std::uint64_t last_count = 0;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    const std::uint64_t count = shared.deliveries.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (count != last_count) {
      last_count = count;
      last_change = now;
    }
    bool publishers_done = true;
    bool publisher_failed = false;
    for (auto& p : publishers) {
      publishers_done = publishers_done && p->finished.load();
      publisher_failed = publisher_failed || (p->finished.load() && p->error.has_value());
    }
    if (publishers_done && shared.unique.load() >= plan.expected_deliveries) break;
    if (publisher_failed || now - last_change > idle) break;
    if (o.progress_seconds > 0 && now - last_progress >= progress_every) {
      print_progress(o, plan, shared);
      last_progress = now;
    }
  }
  shared.stop.store(true);
  for (auto& t : threads) t.join();

  RunSummary run;
  run.options = o;
  run.generator_cpu_seconds = own_cpu_seconds() - own_cpu_before;
  run.publishers = publishers.size();
  run.receivers = receivers.size();
  if (before) {
    ZOLT_TRY(auto after, sample_process(o.broker_pid));
    run.broker_cpu_seconds = after.cpu_seconds - before->cpu_seconds;
    run.broker_peak_rss_bytes = after.peak_rss_bytes;
  }
  std::uint64_t last_ns = shared.start_ns.load();
  std::vector<const DeliveryLedger*> ledgers;
  for (auto& r : receivers) {
    run.deliveries += r->deliveries;
    run.gaps += r->gaps;
    run.latency_ns.merge(r->latency);
    last_ns = std::max(last_ns, r->last_ns);
    ledgers.push_back(&r->ledger);
    if (plan.shared) run.worker_deliveries.push_back(r->deliveries);
  }
  run.seconds = static_cast<double>(last_ns - shared.start_ns.load()) / 1e9;
  run.check = plan.shared ? check_shared(ledgers) : check_broadcast(ledgers);

  // Failures after set-up are the broker's behaviour under load: they fail the run's check rather
  // than count as a run that could not be carried out.
  for (auto& p : publishers) {
    if (p->error) run.errors.push_back(std::move(*p->error).context("publish to {}", p->plan->topic).joined());
  }
  for (auto& r : receivers) {
    if (r->error) run.errors.push_back(r->error->joined());
  }
  return run;
}

}  // namespace zolt::bench
