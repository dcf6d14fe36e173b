// The load generator's run loop end to end against a small plain-mode relay on 127.0.0.1 that
// acknowledges publishes and hands each message to its subscribers (each of them, or one worker
// of a share group in turn). A relay that loses or repeats one message must fail the check.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/protocol.h"
#include "zolt_bench/runner.h"

namespace zolt::bench {
namespace {

using protocol::RecordType;

// Serves blocking sockets with one accept thread plus one thread per connection, so no io_context
// is ever run. Each connection thread decodes records in serve(), answers them on the same socket,
// and for a publish writes straight to the subscribers' sockets from the publisher's thread.
// Routing state is shared under mu_, while each socket has its own write lock. A client must
// subscribe before messages are published, since nothing is stored for later subscribers.
class Relay {
 public:
  enum class Fault { None, DropOne, RepeatOne };

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the accept thread first runs.
  explicit Relay(Fault fault) : fault_(fault), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stop_ is set before the wake-up connection releases the blocking accept,
  // and joining the accept thread first guarantees that threads_ and connections_ no longer grow.
  // Shutting the sockets down then makes each pending read_some fail, which ends serve().
  ~Relay() {
    stop_ = true;
    asio::error_code ignored;
    asio::ip::tcp::socket wake(ctx_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : connections_) c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    // Joined without mu_, because a connection thread still inside publish() or a subscribe may
    // need that lock to finish.
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection {
    explicit Connection(asio::io_context& ctx) : socket(ctx) {}
    asio::ip::tcp::socket socket;
    // Several publisher threads can write to one subscriber, and its own thread sends it
    // acknowledgements; the lock keeps their records from interleaving on the stream.
    std::mutex write_mu;
    void write(RecordType type, Json header, std::string_view payload) {
      auto bytes = protocol::encode_record(protocol::kStreamMagic, type, std::move(header), payload,
                                           nullptr, 1024, 65536);
      std::lock_guard lock(write_mu);
      // A peer that has gone away is ignored, so its failed write doesn't throw in the thread of
      // whichever client published.
      asio::error_code ignored;
      asio::write(socket, asio::buffer(bytes.value()), ignored);
    }
  };
  struct Subscriber {
    std::shared_ptr<Connection> connection;
    std::string subscription_id;
    // Empty for a broadcast subscriber, which gets each message itself.
    std::string group;
  };

  void accept_loop() {
    for (;;) {
      auto c = std::make_shared<Connection>(ctx_);
      asio::error_code ec;
      acceptor_.accept(c->socket, ec);
      // The destructor's wake-up connection ends here without being registered or given a thread.
      if (ec || stop_) return;
      std::lock_guard lock(mu_);
      connections_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  // Picks the sequence number and targets under mu_, then writes after releasing it, so a blocked
  // socket doesn't hold up other connections' routing.
  void publish(const Json& h, const std::string& payload, Connection& from) {
    const std::string topic = h.value("topic", "");
    std::vector<Subscriber> targets;
    std::uint64_t seq;
    {
      std::lock_guard lock(mu_);
      // A new topic starts at 0, so its first message gets 1.
      seq = ++sequences_[topic];
      std::map<std::string, std::vector<Subscriber>> groups;
      for (const Subscriber& s : subscribers_[topic]) {
        if (s.group.empty()) {
          targets.push_back(s);
        } else {
          groups[s.group].push_back(s);
        }
      }
      // One member per group, in subscription order. With three members the cursor values 0, 1, 2,
      // 3 choose members 0, 1, 2, 0.
      for (auto& [group, members] : groups) targets.push_back(members[cursors_[group]++ % members.size()]);
    }
    from.write(RecordType::PubAck, {{"requestId", protocol::header_request_id(h)}, {"topic", topic},
                                    {"topicSequence", seq}, {"duplicate", false}}, {});
    // The fault hits the fifth message of a topic, after its PubAck has gone out, so the publisher
    // sees a normal success. It applies per target: a drop loses one delivery for each of them.
    const int copies = fault_ == Fault::DropOne && seq == 5 ? 0 : fault_ == Fault::RepeatOne && seq == 5 ? 2 : 1;
    for (const Subscriber& s : targets) {
      for (int i = 0; i < copies; ++i) {
        s.connection->write(RecordType::Message, {{"subscriptionId", s.subscription_id}, {"topic", topic},
                                                  {"topicSequence", seq}, {"replay", false}},
                            payload);
      }
    }
  }

  void serve(std::shared_ptr<Connection> c) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      // A read may end inside a record or bring several, so this reads only while the first record
      // is incomplete. The size test comes first because the length can be taken only from a full
      // prefix.
      while (buffer.size() < protocol::kPrefixSize ||
             buffer.size() < protocol::check_stream_prefix(std::string_view(buffer).substr(0, 11), 1024, 65536).value()) {
        asio::error_code ec;
        const std::size_t n = c->socket.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buffer.append(chunk, n);
      }
      const std::size_t length =
          protocol::check_stream_prefix(std::string_view(buffer).substr(0, 11), 1024, 65536).value();
      auto r = protocol::decode_record(protocol::kStreamMagic, std::string_view(buffer).substr(0, length),
                                       nullptr, 1024, 65536);
      // Removes just this record; bytes of the following ones stay for the next pass.
      buffer.erase(0, length);
      if (!r.ok()) return;
      const Json& h = r->header;
      const std::string id = protocol::header_request_id(h);
      switch (r->record_type) {
        case RecordType::Hello:
          // Announces plain mode, which the mode mismatch test depends on.
          c->write(RecordType::HelloAck, {{"requestId", id}, {"encryptionRequired", false}, {"tlsRequired", false}}, {});
          break;
        case RecordType::Auth:
          // Any credentials are accepted.
          c->write(RecordType::AuthOk, {{"requestId", id}, {"connectionId", "c"}, {"udpAssociationToken", "t"}}, {});
          break;
        case RecordType::Subscribe: {
          const std::string group = h.value("shareGroup", "");
          {
            std::lock_guard lock(mu_);
            // Registered before the SubAck, so a message published after the client sees the
            // acknowledgement reaches it. The filter is matched to topics as an exact string,
            // without wildcards.
            subscribers_[h.value("filter", "")].push_back({c, h.value("subscriptionId", ""), group});
          }
          c->write(RecordType::SubAck, {{"requestId", id}, {"subscriptionId", h.value("subscriptionId", "")},
                                        {"deliveryMode", group.empty() ? "broadcast" : "shared"}}, {});
          break;
        }
        case RecordType::Publish:
          publish(h, r->payload, *c);
          break;
        default:
          break;
      }
    }
  }

  Fault fault_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  // Guards connections_, threads_, subscribers_, sequences_ and cursors_.
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::map<std::string, std::vector<Subscriber>> subscribers_;
  std::map<std::string, std::uint64_t> sequences_;
  // Keyed by group name alone, so a group's turn carries on across topics.
  std::map<std::string, std::uint64_t> cursors_;
  std::thread accept_thread_;
};

BenchOptions options_for(const Relay& relay, Workload workload) {
  BenchOptions o;
  o.workload = workload;
  o.port = relay.port();
  o.transport = Transport::Plain;
  // The tests hand the password to run_workload directly.
  o.password_file = "unused";
  // Divides evenly among the three workers, 100 each, and is large enough to reach the faulty
  // fifth message.
  o.messages = 300;
  o.window = 16;
  o.subscribers = 5;
  o.pairs = 3;
  o.workers = 3;
  o.idle_timeout_seconds = 1;
  o.progress_seconds = 0;
  return o;
}

TEST(ZoltBenchRun, EveryWorkloadPassesAgainstASoundRelay) {
  for (Workload w : {Workload::OneToOne, Workload::Fanout, Workload::Pairs, Workload::Shared}) {
    // A fresh relay per workload starts sequences and cursors at zero.
    Relay relay(Relay::Fault::None);
    auto run = run_workload(options_for(relay, w), "pw");
    ASSERT_TRUE(run.ok()) << workload_name(w) << ": " << run.error().joined();
    EXPECT_TRUE(run->passed()) << workload_name(w) << ": " << report_text(*run);
    EXPECT_EQ(run->deliveries, run->check.expected) << workload_name(w);
    EXPECT_GT(run->latency_ns.count(), 0u);
    if (w == Workload::Shared) {
      ASSERT_EQ(run->worker_deliveries.size(), 3u);
      for (std::uint64_t n : run->worker_deliveries) EXPECT_EQ(n, 100u);  // the relay's round robin
    }
  }
}

// Expected counts follow from the number of targets: a dropped message is missed by all 5 fanout
// subscribers but by only one worker of a share group. The run itself still succeeds; the failure
// shows in its check.
TEST(ZoltBenchRun, ALostOrRepeatedMessageFailsTheCheck) {
  struct Case {
    Relay::Fault fault;
    Workload workload;
    std::uint64_t missing, duplicates;
  } cases[] = {{Relay::Fault::DropOne, Workload::Fanout, 5, 0},
               {Relay::Fault::RepeatOne, Workload::OneToOne, 0, 1},
               {Relay::Fault::DropOne, Workload::Shared, 1, 0},
               {Relay::Fault::RepeatOne, Workload::Shared, 0, 1}};
  for (const Case& c : cases) {
    Relay relay(c.fault);
    auto run = run_workload(options_for(relay, c.workload), "pw");
    ASSERT_TRUE(run.ok()) << run.error().joined();
    EXPECT_FALSE(run->passed()) << workload_name(c.workload);
    EXPECT_EQ(run->check.missing, c.missing) << workload_name(c.workload);
    EXPECT_EQ(run->check.duplicates, c.duplicates) << workload_name(c.workload);
    EXPECT_EQ(report_json(*run)["passed"], false);
  }
}

// A mode mismatch has to end the run with an error, not with a report whose check failed.
TEST(ZoltBenchRun, RefusesABrokerInAnotherModeThanAsked) {
  Relay relay(Relay::Fault::None);
  BenchOptions o = options_for(relay, Workload::OneToOne);
  o.transport = Transport::AesOnly;
  auto run = run_workload(o, "pw");
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().joined().find("broker speaks plain but the run asked for aes-only"),
            std::string::npos);
}

}  // namespace
}  // namespace zolt::bench
