// The actors of the soak run and its checks. Every actor is one thread driving one blocking test
// client at a time; actor 0 of each kind stays connected throughout (the steady witness of
// delivery and hand-over), the others reconnect after each cut. Cuts, sizes and pauses come from
// per-actor generators seeded from the run's seed.
#include "soak/soak.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/zolt_client.h"

namespace zolt::soak {
namespace {

using namespace std::chrono_literals;
using protocol::RecordType;
using test::ClientOptions;
using test::ZoltClient;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBroadcastTopics = 4;
constexpr int kSharedTopics = 2;

std::string broadcast_topic(int k) {
  return fmt::format("soak/bc/{}", k);
}
std::string shared_topic(int k) {
  return fmt::format("soak/shared/{}", k);
}

// What every actor reports; one lock, taken briefly.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, std::map<std::uint64_t, std::string>> acked;  // topic -> seq -> payload
  std::set<std::pair<std::string, std::uint64_t>> shared_seen;
  std::vector<std::string> failures;

  std::atomic<std::uint64_t> published{0}, pub_acks{0}, deliveries{0}, shared_deliveries{0};
  std::atomic<std::uint64_t> dropped{0}, dropped_slow{0}, gaps{0}, connections{0}, resets{0},
      closes{0};
  std::atomic<std::uint64_t> garbage{0}, connect_errors{0}, redelivered{0}, lost{0};

  void fail(std::string what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 50) failures.push_back(std::move(what));
  }
  std::optional<std::string> acked_payload(const std::string& topic, std::uint64_t seq) {
    std::lock_guard lock(mutex);
    auto t = acked.find(topic);
    if (t == acked.end()) return std::nullopt;
    auto s = t->second.find(seq);
    if (s == t->second.end()) return std::nullopt;
    return s->second;
  }
};

struct Run {
  const Options& options;
  Ledger ledger;
  std::atomic<bool> churn{true};                         // false: no more cuts, publishers stop
  std::atomic<bool> stop{false};                         // false until the drain is over
  std::map<std::string, std::uint64_t> steady_received;  // the steady subscriber's last, per topic
};

bool timed_out(const Error& e) {
  return e.joined().find("timed out") != std::string::npos;
}

Result<std::unique_ptr<ZoltClient>> open_session(Run& run) {
  ClientOptions options;
  options.port = run.options.port;
  options.broker_public_key = run.options.broker_public_key;
  options.timeout = std::chrono::milliseconds(10000);
  ZOLT_TRY(auto client, ZoltClient::connect(options));
  auto handshake =
      client->handshake(run.options.client_id, run.options.username, run.options.password);
  if (!handshake.ok()) return std::move(handshake).error();
  run.ledger.connections++;
  return client;
}

// Cuts a connection: a reset (SO_LINGER 0) or an orderly close.
void cut(Run& run, std::unique_ptr<ZoltClient>& client, bool reset) {
  if (!client) return;
  if (reset) {
    auto released = client->release();
    if (released.ok()) {
      linger l{1, 0};
      ::setsockopt(released->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(released->fd);
      run.ledger.resets++;
    }
  } else {
    (void)client->close_record();
    client->disconnect();
    run.ledger.closes++;
  }
  client.reset();
}

// How long a cut actor's connection lives: exponential, mean two seconds.
SteadyClock::duration lifetime(std::mt19937_64& rng) {
  std::exponential_distribution<double> d(0.5);
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(d(rng)));
}

void publisher(Run& run, int id) {
  std::mt19937_64 rng(run.options.seed * 1000 + 100 + id);
  std::unique_ptr<ZoltClient> client;
  SteadyClock::time_point cut_at;
  std::map<std::string, std::uint64_t> last;  // per connection: a topic's sequence must rise
  std::uint64_t n = 0;
  while (run.churn) {
    if (!client) {
      auto opened = open_session(run);
      if (!opened.ok()) {
        run.ledger.connect_errors++;
        std::this_thread::sleep_for(100ms);
        continue;
      }
      client = std::move(*opened);
      cut_at = SteadyClock::now() + lifetime(rng);
      last.clear();
    }
    if (id != 0 && SteadyClock::now() >= cut_at) {
      cut(run, client, rng() % 10 < 7);
      continue;
    }
    const bool shared = rng() % 4 == 0;
    const int k = static_cast<int>(rng() % (shared ? kSharedTopics : kBroadcastTopics));
    const std::string topic = shared ? shared_topic(k) : broadcast_topic(k);
    std::string payload = fmt::format("p{}:{}:", id, n++);
    payload.resize(payload.size() + rng() % 1024, 'x');
    run.ledger.published++;
    auto ack = client->publish(topic, payload);
    if (!ack.ok()) {
      run.ledger.fail(
          fmt::format("publisher {}: publish refused or lost: {}", id, ack.error().joined()));
      client.reset();
      continue;
    }
    const std::uint64_t seq = ack->value("topicSequence", std::uint64_t{0});
    if (seq == 0 || ack->value("topic", std::string()) != topic) {
      run.ledger.fail(
          fmt::format("publisher {}: PubAck without a topic sequence: {}", id, ack->dump()));
      continue;
    }
    if (seq <= last[topic]) {
      run.ledger.fail(
          fmt::format("publisher {}: {} sequence {} after {}", id, topic, seq, last[topic]));
    }
    last[topic] = seq;
    run.ledger.pub_acks++;
    {
      std::lock_guard lock(run.ledger.mutex);
      if (!run.ledger.acked[topic].emplace(seq, payload).second) {
        run.ledger.failures.push_back(fmt::format("{} sequence {} acknowledged twice", topic, seq));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 3000));
  }
  if (client) cut(run, client, false);
}

// A broadcast subscriber or a shared worker. Within one connection no (topic, sequence) may
// arrive twice and every payload must be the one acknowledged to its publisher. A subscriber's
// live messages must rise in order, and so must its replayed ones (marked "replay"; a resume
// replays while live messages already flow); a jump is a drop, which a full queue may make. A
// worker's messages may come out of order: hand-over gives it older ones.
struct Receiver {
  enum class Kind { Fast, Slow, Worker };
  Kind kind;
  int id;
  std::map<std::string, std::uint64_t> received;  // this connection: topic -> last live sequence
  std::map<std::string, std::uint64_t> replayed;  // this connection: topic -> last replayed one
  std::set<std::pair<std::string, std::uint64_t>> seen;  // this connection
  std::map<std::string, std::uint64_t> acked;  // across connections: what this actor acked
};

std::string receiver_name(const Receiver& r) {
  switch (r.kind) {
    case Receiver::Kind::Fast:
      return fmt::format("subscriber {}", r.id);
    case Receiver::Kind::Slow:
      return fmt::format("slow subscriber {}", r.id);
    case Receiver::Kind::Worker:
      return fmt::format("worker {}", r.id);
  }
  return "?";
}

void take_message(Run& run, Receiver& r, const protocol::Record& record) {
  const std::string topic = record.header.value("topic", std::string());
  const std::uint64_t seq = record.header.value("topicSequence", std::uint64_t{0});
  const bool replay = record.header.value("replay", false);
  if (!r.seen.emplace(topic, seq).second) {
    run.ledger.fail(fmt::format("{}: {} sequence {} delivered twice on one connection",
                                receiver_name(r), topic, seq));
  }
  if (r.kind != Receiver::Kind::Worker) {
    auto& last = replay ? r.replayed[topic] : r.received[topic];
    if (seq <= last) {
      run.ledger.fail(fmt::format("{}: {} {} sequence {} after {} (out of order)", receiver_name(r),
                                  topic, replay ? "replayed" : "live", seq, last));
    } else if (last != 0 && seq != last + 1) {
      (r.kind == Receiver::Kind::Slow ? run.ledger.dropped_slow : run.ledger.dropped) +=
          seq - last - 1;
    }
    last = std::max(last, seq);
  }
  if (r.acked.count(topic) && seq <= r.acked[topic]) run.ledger.redelivered++;
  if (auto payload = run.ledger.acked_payload(topic, seq); payload && *payload != record.payload) {
    run.ledger.fail(
        fmt::format("{}: {} sequence {} carries another payload", receiver_name(r), topic, seq));
  }
  if (r.kind == Receiver::Kind::Worker) {
    run.ledger.shared_deliveries++;
    std::lock_guard lock(run.ledger.mutex);
    run.ledger.shared_seen.emplace(topic, seq);
  } else {
    run.ledger.deliveries++;
  }
}

void receiver(Run& run, Receiver r) {
  std::mt19937_64 rng(run.options.seed * 1000 + 200 + 10 * static_cast<int>(r.kind) + r.id);
  const bool steady = r.id == 0 && r.kind != Receiver::Kind::Slow;
  std::unique_ptr<ZoltClient> client;
  SteadyClock::time_point cut_at;
  bool first = true;
  const bool worker = r.kind == Receiver::Kind::Worker;
  const std::string subscription = worker ? "work" : "bc";
  while (!run.stop) {
    if (!client) {
      if (!run.churn && !steady) break;  // after the churn only the steady witnesses drain
      auto opened = open_session(run);
      if (!opened.ok()) {
        run.ledger.connect_errors++;
        std::this_thread::sleep_for(100ms);
        continue;
      }
      test::SubscribeOptions s;
      s.filter = worker ? "soak/shared/#" : "soak/bc/#";
      s.subscription_id = subscription;
      s.worker_id =
          fmt::format("{}-{}", worker ? "w" : (r.kind == Receiver::Kind::Slow ? "s" : "b"), r.id);
      if (worker) s.share_group = run.options.share_group;
      if (!first) s.from = rng() % 2 ? "resume" : "latest";
      if (worker && !first) s.from = "resume";
      auto sub = (*opened)->subscribe(s);
      if (!sub.ok()) {
        run.ledger.fail(
            fmt::format("{}: subscribe refused: {}", receiver_name(r), sub.error().joined()));
        std::this_thread::sleep_for(200ms);
        continue;
      }
      client = std::move(*opened);
      first = false;
      r.received.clear();
      r.replayed.clear();
      r.seen.clear();
      cut_at = SteadyClock::now() + lifetime(rng);
    }
    if (!steady && run.churn && SteadyClock::now() >= cut_at) {
      cut(run, client, rng() % 10 < 7);
      continue;
    }
    auto record = client->receive(std::chrono::milliseconds(200));
    if (!record.ok()) {
      if (timed_out(record.error())) continue;
      // Only the steady witnesses must never lose their connection.
      if (steady) {
        run.ledger.fail(
            fmt::format("{}: connection lost: {}", receiver_name(r), record.error().joined()));
      }
      run.ledger.lost++;
      client.reset();
      continue;
    }
    // A Gap says what the bounded log no longer holds for the replay; it moves neither cursor, or
    // the live messages already flowing past it would count its span as dropped.
    if (record->record_type == RecordType::Gap) {
      run.ledger.gaps++;
      continue;
    }
    if (record->record_type != RecordType::Message) continue;
    take_message(run, r, *record);
    const std::string topic = record->header.value("topic", std::string());
    const std::uint64_t seq = record->header.value("topicSequence", std::uint64_t{0});
    // A cut worker sometimes goes with a delivery it never acknowledged: the broker must hand
    // that one to another worker.
    if (worker && !steady && run.churn && rng() % 20 == 0) {
      cut(run, client, true);
      continue;
    }
    (void)client->ack(subscription, topic, seq);
    r.acked[topic] = std::max(r.acked[topic], seq);
    if (r.kind == Receiver::Kind::Slow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 40));
    }
  }
  if (steady && !worker) {
    std::lock_guard lock(run.ledger.mutex);
    run.steady_received = r.received;
  }
  if (client) cut(run, client, false);
}

// Garbage: random bytes, an oversized prefix, half a record left hanging, or silence; then a
// reset or a close. None of it may disturb anyone else.
void garbage_client(Run& run, int id) {
  std::mt19937_64 rng(run.options.seed * 1000 + 300 + id);
  while (run.churn) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(run.options.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      run.ledger.connect_errors++;
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::string bytes;
    switch (rng() % 4) {
      case 0:
        bytes.resize(1 + rng() % 4096);
        for (auto& c : bytes) c = static_cast<char>(rng());
        break;
      case 1:
        bytes = std::string("ZQ\x01\x01\x00\xff\xff\xff\xff\xff\xff", 11);
        break;
      case 2:
        bytes = std::string("ZQ\x01\x01\x00\x00\x40\x00\x00\x00\x00{\"req", 16);
        break;
      default:
        break;
    }
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
    if (rng() % 2) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    run.ledger.garbage++;
  }
}

struct ProcessSample {
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
  std::size_t fds = 0;
};

ProcessSample sample(int pid) {
  ProcessSample s;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    std::uint64_t value = 0;
    in >> key >> value;
    if (key == "VmRSS:") s.rss_kib = value;
    if (key == "VmHWM:") s.hwm_kib = value;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// The retention check: a fresh subscriber replays every broadcast topic from its start. Each
// topic's retained sequences must rise by one up to the newest acknowledged one and carry the
// acknowledged payloads; older ones may have aged out of the bounded log (announced by a Gap).
void check_retention(Run& run) {
  auto opened = open_session(run);
  if (!opened.ok()) return run.ledger.fail("replay: cannot connect: " + opened.error().joined());
  auto& client = *opened;
  test::SubscribeOptions s;
  s.filter = "soak/bc/#";
  s.subscription_id = "replay";
  s.worker_id = "replay";
  s.from = "earliest";
  auto sub = client->subscribe(s);
  if (!sub.ok()) return run.ledger.fail("replay: subscribe refused: " + sub.error().joined());
  std::map<std::string, std::map<std::uint64_t, std::string>> replayed;
  for (;;) {
    auto record = client->receive(std::chrono::milliseconds(3000));
    if (!record.ok()) break;
    if (record->record_type != RecordType::Message) continue;
    replayed[record->header.value("topic", std::string())].emplace(
        record->header.value("topicSequence", std::uint64_t{0}), record->payload);
    (void)client->ack("replay", record->header.value("topic", std::string()),
                      record->header.value("topicSequence", std::uint64_t{0}), false);
  }
  std::lock_guard lock(run.ledger.mutex);
  std::uint64_t missing = 0, changed = 0;
  for (const auto& [topic, acked] : run.ledger.acked) {
    if (topic.rfind("soak/bc/", 0) != 0 || acked.empty()) continue;
    const auto& got = replayed[topic];
    const std::uint64_t first = got.empty() ? acked.rbegin()->first + 1 : got.begin()->first;
    for (const auto& [seq, payload] : acked) {
      if (seq < first) continue;
      auto it = got.find(seq);
      if (it == got.end())
        ++missing;
      else if (it->second != payload)
        ++changed;
    }
    if (got.empty() || got.rbegin()->first < acked.rbegin()->first) {
      run.ledger.failures.push_back(
          fmt::format("replay: {} ends before its newest acknowledged "
                      "sequence {}",
                      topic, acked.rbegin()->first));
    }
  }
  std::size_t retained = 0;
  for (const auto& [topic, got] : replayed) retained += got.size();
  std::printf("soak: replay found %zu retained broadcast messages\n", retained);
  if (missing)
    run.ledger.failures.push_back(
        fmt::format("replay: {} acknowledged publications "
                    "missing from the retained log",
                    missing));
  if (changed)
    run.ledger.failures.push_back(fmt::format("replay: {} retained payloads changed", changed));
  client->disconnect();
}

}  // namespace

int run_soak(const Options& o) {
  Run run{o};
  // The broker starts each I/O thread's reactor (an epoll, an eventfd, a timerfd) with its first
  // connection; a warm-up touches them all, so that the starting figures are the ones the
  // broker must return to once every client is gone.
  {
    std::vector<std::unique_ptr<ZoltClient>> warm;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      if (auto opened = open_session(run); opened.ok()) warm.push_back(std::move(*opened));
    }
    for (auto& client : warm) cut(run, client, false);
    std::this_thread::sleep_for(1s);
  }
  const ProcessSample start = sample(o.broker_pid);
  if (start.fds == 0) {
    std::fprintf(stderr, "zolt-soak: no broker process %d\n", o.broker_pid);
    return 1;
  }
  std::atomic<bool> sampling{true};
  ProcessSample peak = start;
  std::thread monitor([&] {
    while (sampling) {
      const auto s = sample(o.broker_pid);
      peak.fds = std::max(peak.fds, s.fds);
      peak.hwm_kib = std::max(peak.hwm_kib, s.hwm_kib);
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<std::thread> receivers, others;
  for (int i = 0; i < o.subscribers; ++i)
    receivers.emplace_back(receiver, std::ref(run), Receiver{Receiver::Kind::Fast, i});
  for (int i = 0; i < o.slow_subscribers; ++i)
    receivers.emplace_back(receiver, std::ref(run), Receiver{Receiver::Kind::Slow, i});
  for (int i = 0; i < o.workers; ++i)
    receivers.emplace_back(receiver, std::ref(run), Receiver{Receiver::Kind::Worker, i});
  std::this_thread::sleep_for(500ms);  // the steady witnesses subscribe before anything is sent
  for (int i = 0; i < o.publishers; ++i) others.emplace_back(publisher, std::ref(run), i);
  for (int i = 0; i < o.garbage_clients; ++i) others.emplace_back(garbage_client, std::ref(run), i);

  const auto begin = SteadyClock::now();
  while (SteadyClock::now() - begin < std::chrono::duration<double>(o.seconds)) {
    std::this_thread::sleep_for(1s);
    std::printf("soak: %4.0f s published %llu acked %llu delivered %llu shared %llu\n",
                std::chrono::duration<double>(SteadyClock::now() - begin).count(),
                static_cast<unsigned long long>(run.ledger.published.load()),
                static_cast<unsigned long long>(run.ledger.pub_acks.load()),
                static_cast<unsigned long long>(run.ledger.deliveries.load()),
                static_cast<unsigned long long>(run.ledger.shared_deliveries.load()));
    std::fflush(stdout);
  }
  run.churn = false;
  for (auto& t : others) t.join();

  // Drain: the steady witnesses must get every acknowledged message published after they
  // subscribed (broadcast) and the workers every acknowledged shared one, within 20 s.
  std::set<std::pair<std::string, std::uint64_t>> shared_missing;
  const auto drain_end = SteadyClock::now() + 20s;
  for (;;) {
    shared_missing.clear();
    {
      std::lock_guard lock(run.ledger.mutex);
      for (const auto& [topic, acked] : run.ledger.acked) {
        if (topic.rfind("soak/shared/", 0) != 0) continue;
        for (const auto& [seq, payload] : acked)
          if (!run.ledger.shared_seen.count({topic, seq})) shared_missing.emplace(topic, seq);
      }
    }
    if (shared_missing.empty() || SteadyClock::now() > drain_end) break;
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);  // broadcast tails
  run.stop = true;
  for (auto& t : receivers) t.join();
  if (!shared_missing.empty()) {
    run.ledger.fail(fmt::format(
        "shared hand-over: {} acknowledged shared publications never reached a live worker "
        "(first: {} sequence {}); deliveries held by a cut worker were not handed over",
        shared_missing.size(), shared_missing.begin()->first, shared_missing.begin()->second));
  }
  {
    // The steady subscriber was connected throughout: it must have every topic's newest
    // acknowledged message (what came before may have been dropped from a full queue, counted).
    std::lock_guard lock(run.ledger.mutex);
    for (const auto& [topic, acked] : run.ledger.acked) {
      if (topic.rfind("soak/bc/", 0) != 0 || acked.empty() || o.subscribers == 0) continue;
      const auto got = run.steady_received[topic];
      if (got < acked.rbegin()->first) {
        run.ledger.failures.push_back(
            fmt::format("subscriber 0: {} ends at sequence {}, newest acknowledged {}", topic, got,
                        acked.rbegin()->first));
      }
    }
  }
  check_retention(run);

  // Every client is gone: the broker's descriptors must come back to where they started.
  ProcessSample end = sample(o.broker_pid);
  for (int i = 0; i < 100 && end.fds > start.fds; ++i) {
    std::this_thread::sleep_for(200ms);
    end = sample(o.broker_pid);
  }
  sampling = false;
  monitor.join();
  if (end.fds > start.fds) {
    run.ledger.fail(fmt::format("descriptors: {} at the start, {} after every client left",
                                start.fds, end.fds));
  }
  // Memory: what the run can hold is the retained logs (every topic's messages at their largest
  // payload) and one full outbound queue per connection, over the broker's starting footprint
  // with room for the allocator and the runtime.
  const std::uint64_t topics = kBroadcastTopics + kSharedTopics;
  const std::uint64_t retained = topics * 10000 * (1024 + 512);
  const std::uint64_t peak_connections = peak.fds > start.fds ? peak.fds - start.fds : 0;
  const std::uint64_t budget_kib =
      start.rss_kib + (retained + peak_connections * o.queue_bytes) / 1024 + 256 * 1024;
  if (o.check_memory && peak.hwm_kib > budget_kib) {
    run.ledger.fail(
        fmt::format("memory: peak RSS {} KiB over the budget of {} KiB", peak.hwm_kib, budget_kib));
  }

  const auto& l = run.ledger;
  std::printf(
      "soak: seed %llu, %.0f s: %llu published, %llu acknowledged, %llu broadcast and %llu shared "
      "deliveries, %llu skipped by fast and %llu by slow subscribers (full queues), %llu gaps, "
      "%llu redelivered after resume, %llu "
      "connections lost\n",
      static_cast<unsigned long long>(o.seed), o.seconds,
      static_cast<unsigned long long>(l.published.load()),
      static_cast<unsigned long long>(l.pub_acks.load()),
      static_cast<unsigned long long>(l.deliveries.load()),
      static_cast<unsigned long long>(l.shared_deliveries.load()),
      static_cast<unsigned long long>(l.dropped.load()),
      static_cast<unsigned long long>(l.dropped_slow.load()),
      static_cast<unsigned long long>(l.gaps.load()),
      static_cast<unsigned long long>(l.redelivered.load()),
      static_cast<unsigned long long>(l.lost.load()));
  std::printf(
      "soak: %llu sessions, %llu resets, %llu closes, %llu garbage connections, %llu connect "
      "errors; broker descriptors %zu at start, %zu peak, %zu at end; RSS %llu KiB at start, "
      "peak %llu KiB (budget %llu KiB)\n",
      static_cast<unsigned long long>(l.connections.load()),
      static_cast<unsigned long long>(l.resets.load()),
      static_cast<unsigned long long>(l.closes.load()),
      static_cast<unsigned long long>(l.garbage.load()),
      static_cast<unsigned long long>(l.connect_errors.load()), start.fds, peak.fds, end.fds,
      static_cast<unsigned long long>(start.rss_kib), static_cast<unsigned long long>(peak.hwm_kib),
      static_cast<unsigned long long>(budget_kib));
  for (const auto& f : l.failures) std::printf("soak: FAILED: %s\n", f.c_str());
  std::fflush(stdout);
  return l.failures.empty() ? 0 : 1;
}

}  // namespace zolt::soak
