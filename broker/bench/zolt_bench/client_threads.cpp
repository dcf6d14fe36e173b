// The blocking driver: one thread per connection with the test client, for TLS, whose stream
// cannot be handed to an event loop.
#include <chrono>
#include <thread>

#include "zolt_bench/payload.h"
#include "zolt_bench/run_state.h"

namespace zolt::bench {
namespace {

using protocol::RecordType;
using test::ZoltClient;
using namespace std::chrono_literals;

// The longest wait for a record while idle, and so roughly how late a loop may notice that it
// should stop.
constexpr auto kPoll = std::chrono::milliseconds(100);

// Runs on the receiver's own thread until stop, completion or the first error. The error stays in
// r.error for whoever joins the thread.
void receive_loop(ReceiverState& r, RunShared& s) {
  ZoltClient& c = *r.client;
  for (;;) {
    // Relaxed order is enough here, because the flag announces no other data.
    if (s.stop.load(std::memory_order_relaxed)) break;
    if (r.complete()) break;
    auto record = c.receive(kPoll);
    if (!record) {
      // A timeout is told apart only by how its message begins. If the client's wording changed,
      // each quiet poll would end the loop as an error.
      if (record.error().message().starts_with("timed out")) continue;
      r.error = std::move(record).error().context("receive as {}", r.plan->subscription_id);
      break;
    }
    // Taken before the header is looked at, so that the generator's own work is not counted as
    // latency.
    const std::uint64_t now = now_ns();
    if (record->record_type == RecordType::Gap) {
      ++r.gaps;
      continue;
    }
    if (record->record_type != RecordType::Message) continue;
    const Json& h = record->header;
    const std::string topic = h.value("topic", "");
    // The unique count rises only when record_delivery() accepts the message, while the deliveries
    // count takes in repeats as well.
    if (r.record_delivery(topic, record->payload, now)) s.unique.fetch_add(1, std::memory_order_relaxed);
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

// Waits for go, then alternates between filling the window and reading one answer. It returns at
// the first error, leaving it in p.error.
void publish_loop(PublisherState& p, const BenchOptions& o, RunShared& s) {
  ZoltClient& c = *p.client;
  while (!s.go.load(std::memory_order_acquire)) std::this_thread::sleep_for(1ms);
  const std::uint64_t start = now_ns();
  // A rate of 2000 per second gives 500000 ns between sends; a rate of 0 gives 0, which turns
  // pacing off.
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
    // Sends while messages remain, the window has room and the next one is due. Due times count
    // from the start, not from the previous send: at 500000 ns, index 3 is due 1500000 ns in, so a
    // late sender catches up.
    while (sent < o.messages && sent - p.acked < o.window &&
           (period_ns == 0 || static_cast<double>(now - start) >= static_cast<double>(sent) * period_ns)) {
      write_payload(payload, o.payload_bytes, {now, sent, static_cast<std::uint32_t>(p.index)});
      // The payload carries the index from 0, the publisher sequence runs from 1.
      po.publisher_sequence = sent + 1;
      auto q = c.queue(RecordType::Publish,
                       ZoltClient::publish_header(p.plan->topic, c.next_request_id(), po), payload);
      if (!q) {
        p.error = std::move(q).error();
        return;
      }
      ++sent;
      queued = true;
      // Read again so that the next payload carries its own send time and the pacing test sees the
      // time already spent.
      now = now_ns();
    }
    // One flush covers the whole batch queued above instead of one per record.
    if (queued) {
      if (auto f = c.flush(); !f) {
        p.error = std::move(f).error();
        return;
      }
    }
    // Wait for acknowledgements, but no longer than the next paced send is due.
    test::Timeout wait = kPoll;
    // With a full window only an acknowledgement can allow another send, so the wait is then left
    // at kPoll.
    if (period_ns > 0 && sent < o.messages && sent - p.acked < o.window) {
      const double due = static_cast<double>(start) + static_cast<double>(sent) * period_ns;
      const double left = due - static_cast<double>(now_ns());
      // Nanoseconds to microseconds: 500000 left gives a wait of 500, and an overdue send gives 0.
      wait = test::Timeout(left > 0 ? static_cast<std::int64_t>(left / 1000) : 0);
    }
    auto record = c.receive(wait);
    if (!record) {
      if (!record.error().message().starts_with("timed out")) {
        p.error = std::move(record).error();
        return;
      }
      // Checked only after a quiet poll, and reset only by a PubAck, so other records do not count
      // as progress.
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
  // Every publish had a new sequence, so a duplicate answer is unexpected and turns the result
  // into an error even when all were acknowledged.
  if (p.duplicates > 0) {
    p.error = Error::format("{} publishes were acknowledged as duplicates", p.duplicates);
  }
}

class ClientThreads final : public PhaseDriver {
 public:
  // Receivers start reading at once, publishers wait for go(). The threads keep references to the
  // options and the shared state and raw pointers to the connections, so all of these must outlive
  // finish().
  ClientThreads(const BenchOptions& o, Connections& c, RunShared& s) : shared_(s) {
    for (auto& r : c.receivers) {
      threads_.emplace_back([&s, rp = r.get()] { receive_loop(*rp, s); });
    }
    for (auto& p : c.publishers) {
      threads_.emplace_back([&o, &s, pp = p.get()] {
        publish_loop(*pp, o, s);
        // Set on every way out of publish_loop(), errors included, so that a watcher does not wait
        // for a publisher that gave up.
        pp->finished.store(true);
      });
    }
  }
  ~ClientThreads() override { finish(); }
  // Pairs with the acquire load in publish_loop(): what was written before go() is visible to the
  // publishers.
  void go() override { shared_.go.store(true, std::memory_order_release); }
  void finish() override {
    // Must come before the store to go, whose release order makes it visible to a publisher just
    // waking up.
    shared_.stop.store(true);
    shared_.go.store(true, std::memory_order_release);  // a publisher still waiting must see stop
    for (auto& t : threads_) {
      // Lets finish() run twice, once by the caller and again from the destructor.
      if (t.joinable()) t.join();
    }
  }
  std::size_t threads() const override { return threads_.size(); }

 private:
  RunShared& shared_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<PhaseDriver> start_client_threads(const BenchOptions& o, Connections& c, RunShared& s) {
  return std::make_unique<ClientThreads>(o, c, s);
}

}  // namespace zolt::bench
