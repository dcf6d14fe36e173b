/*
 * Carries one benchmark run from the plan to the summary. run_workload builds a state object per
 * receiver and publisher, set_up gives each one an authenticated session, and the phase driver
 * then moves the messages while the calling thread polls counters and flags. The receivers'
 * results are read once finish() has returned, since other threads write them until then. Errors
 * during set-up end the run, whereas connection errors in the measured phase go into the summary.
 */
#include "zolt_bench/runner.h"

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "common/base64url.h"
#include "common/secure.h"
#include "support/zolt_client.h"
#include "zolt_bench/payload.h"
#include "zolt_bench/proc_stats.h"
#include "zolt_bench/run_state.h"

namespace zolt::bench {

using test::ClientOptions;
using test::ZoltClient;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
// Sessions signing in at once. The broker admits 64 unauthenticated connections from one address
// untouched and refuses more at random, as it would any client opening a thousand at once; the
// generator stays well under that mark.
constexpr std::ptrdiff_t kOpeningAtOnce = 32;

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

// CPU seconds of this process so far, so a report shows whether the generator itself was the limit.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Six random bytes give eight base64url characters, which keeps the ids of separate runs apart.
// When no random bytes can be had, the fixed id "run" is used.
std::string random_run_id() {
  auto bytes = random_array<6>();
  return bytes ? base64url_encode(*bytes) : std::string("run");
}

// The count includes repeated deliveries, so the percentage can exceed 100; the end of a run is
// decided by the unique count instead.
void print_progress(const BenchOptions& o, const WorkloadPlan& plan, const RunShared& s) {
  const std::uint64_t done = s.deliveries.load(std::memory_order_relaxed);
  const double secs = static_cast<double>(now_ns() - s.start_ns.load()) / 1e9;
  fmt::print(stderr, "zolt-bench {}: {:.1f}% ({} of {} deliveries), {:.0f} deliveries/s\n",
             workload_name(o.workload),
             100.0 * static_cast<double>(done) / static_cast<double>(plan.expected_deliveries), done,
             plan.expected_deliveries, secs > 0 ? static_cast<double>(done) / secs : 0);
}

// Connects and subscribes every receiver and connects every publisher, one thread per session.
Status set_up(const BenchOptions& o, const std::string& password, Connections& c) {
  // The first session authenticates alone so that the others find the broker's authentication
  // cache warm instead of all hashing the password at once.
  ZOLT_TRY(auto first, open_session(o, password).context("open the first session"));
  auto& receivers = c.receivers;
  auto& publishers = c.publishers;
  // One slot per session, with receivers first and publishers after them. Each thread writes only
  // its own slot, so the vector needs no lock.
  std::vector<std::optional<Error>> setup_errors(receivers.size() + publishers.size());
  std::counting_semaphore<kOpeningAtOnce> opening(kOpeningAtOnce);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < receivers.size() + publishers.size(); ++i) {
      threads.emplace_back([&, i] {
        auto session = [&]() -> Result<std::unique_ptr<ZoltClient>> {
          // Only the thread with index 0 takes the session opened above, so moving it needs no
          // lock.
          if (i == 0) return std::move(first);
          opening.acquire();
          auto opened = open_session(o, password);
          // The slot is given back before subscribing, so only connecting and signing in count
          // against the limit.
          opening.release();
          return opened;
        }();
        if (!session) {
          setup_errors[i] = std::move(session).error();
          return;
        }
        if (i < receivers.size()) {
          ReceiverState& r = *receivers[i];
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
          // A share-group worker whose subscription came back in another delivery mode would
          // measure something else, so set-up fails.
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
    // Joining makes the slots and clients visible to this thread, and no thread may outlive the
    // local variables it refers to.
    for (auto& t : threads) t.join();
  }
  for (auto& e : setup_errors) {
    if (e) return std::move(*e).context("set up the {} workload", workload_name(o.workload));
  }
  return {};
}

}  // namespace

// A benchmark labelled AES-only must not silently run plain.
Result<std::unique_ptr<ZoltClient>> open_session(const BenchOptions& o,
                                                 const std::string& password) {
  ZOLT_TRY(auto client, ZoltClient::connect(client_options(o)));
  ZOLT_TRY_STATUS(client->handshake(o.client_id, o.username, password));
  const Json& ack = *client->hello_ack();
  const bool sealing = ack.value("encryptionRequired", false);
  const bool tls = ack.value("tlsRequired", false);
  // TLS takes precedence when the broker asks for both: the session then counts as Tls, and
  // AesOnly means encryption without TLS.
  const Transport actual = tls ? Transport::Tls : sealing ? Transport::AesOnly : Transport::Plain;
  if (actual != o.transport) {
    return Error::format("broker speaks {} but the run asked for {}", transport_name(actual),
                         transport_name(o.transport));
  }
  return client;
}

Result<RunSummary> run_workload(const BenchOptions& o, const std::string& password) {
  // The states below keep pointers into the plan, so it is declared before them, outlives them and
  // is not changed.
  const WorkloadPlan plan = plan_workload(o, random_run_id());
  Connections c;
  for (const ReceiverPlan& rp : plan.receivers) {
    auto r = std::make_unique<ReceiverState>();
    r->plan = &rp;
    r->source = &plan.publishers[rp.publisher];
    r->ledger = DeliveryLedger(o.messages);
    c.receivers.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < plan.publishers.size(); ++i) {
    auto p = std::make_unique<PublisherState>();
    p->plan = &plan.publishers[i];
    p->index = i;
    c.publishers.push_back(std::move(p));
  }
  ZOLT_TRY_STATUS(set_up(o, password, c));

  RunShared shared;
  std::optional<ProcessSample> before;
  // This sample comes after set-up, so the CPU cost of connecting and signing in stays out of the
  // broker's figure.
  if (o.broker_pid > 0) {
    ZOLT_TRY(auto sample, sample_process(o.broker_pid));
    before = sample;
  }
  const double own_cpu_before = own_cpu_seconds();
  ZOLT_TRY(std::unique_ptr<PhaseDriver> driver,
           start_event_loops(o, c, shared, generator_threads(o))
               .context("start the {} workload", workload_name(o.workload)));
  // The start time must be stored before go(), since publishing starts there and both progress and
  // run length are counted from it.
  shared.start_ns.store(now_ns());
  driver->go();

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
    for (auto& p : c.publishers) {
      // The flag is read before the error: the error belongs to the publisher's thread until
      // finished is set, and the && below leaves it untouched until then.
      const bool finished = p->finished.load();
      publishers_done = publishers_done && finished;
      publisher_failed = publisher_failed || (finished && p->error.has_value());
    }
    // Deliveries can be complete while a publisher is still waiting for its last PubAck, so both
    // conditions must hold.
    if (publishers_done && shared.unique.load() >= plan.expected_deliveries) break;
    // Without the idle limit, a single lost message would keep this loop running for good.
    if (publisher_failed || now - last_change > idle) break;
    if (o.progress_seconds > 0 && now - last_progress >= progress_every) {
      print_progress(o, plan, shared);
      last_progress = now;
    }
  }
  driver->finish();

  RunSummary run;
  run.options = o;
  run.generator_cpu_seconds = own_cpu_seconds() - own_cpu_before;
  run.generator_threads = driver->threads();
  run.publishers = c.publishers.size();
  run.receivers = c.receivers.size();
  if (before) {
    ZOLT_TRY(auto after, sample_process(o.broker_pid));
    run.broker_cpu_seconds = after.cpu_seconds - before->cpu_seconds;
    // CPU is the difference of two samples, while the peak is the process's high-water mark and
    // may date from before the run.
    run.broker_peak_rss_bytes = after.peak_rss_bytes;
  }
  // Beginning at the start time keeps the unsigned subtraction from wrapping when nothing was
  // delivered; the run then lasts 0 seconds.
  std::uint64_t last_ns = shared.start_ns.load();
  std::vector<const DeliveryLedger*> ledgers;
  for (auto& r : c.receivers) {
    run.deliveries += r->deliveries;
    run.gaps += r->gaps;
    run.latency_ns.merge(r->latency);
    last_ns = std::max(last_ns, r->last_ns);
    ledgers.push_back(&r->ledger);
    if (plan.shared) run.worker_deliveries.push_back(r->deliveries);
  }
  run.seconds = static_cast<double>(last_ns - shared.start_ns.load()) / 1e9;
  // Share-group workers split the messages among themselves, while broadcast receivers each need
  // all of theirs, so the ledgers are judged by different checks.
  run.check = plan.shared ? check_shared(ledgers) : check_broadcast(ledgers);

  // Failures after set-up are the broker's behaviour under load: they fail the run's check rather
  // than count as a run that could not be carried out.
  for (auto& p : c.publishers) {
    if (p->error) run.errors.push_back(std::move(*p->error).context("publish to {}", p->plan->topic).joined());
  }
  for (auto& r : c.receivers) {
    if (r->error) run.errors.push_back(r->error->joined());
  }
  return run;
}

}  // namespace zolt::bench
