// The event-driven driver: a few generator threads, each running its own io_context over many
// connections handed over by the blocking client after set-up.
#include <algorithm>
#include <thread>

#include "zolt_bench/loop_connection.h"

namespace zolt::bench {
namespace {

struct Loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  // After ctx, so that the sockets go before their io_context.
  std::vector<std::unique_ptr<LoopConnection>> connections;
  std::vector<LoopPublisher*> publishers;
  std::thread thread;
};

class EventLoops final : public PhaseDriver {
 public:
  explicit EventLoops(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  ~EventLoops() override { finish(); }

  // The next loop in turn, so that publishers and receivers spread over the threads.
  Loop& next_loop() { return *loops_[next_++ % loops_.size()]; }

  void run() {
    for (auto& loop : loops_) {
      for (auto& c : loop->connections) asio::post(loop->ctx, [c = c.get()] { c->start(); });
      loop->thread = std::thread([l = loop.get()] { l->ctx.run(); });
    }
  }
  void go() override {
    for (auto& loop : loops_) {
      for (LoopPublisher* p : loop->publishers) asio::post(loop->ctx, [p] { p->begin(); });
    }
  }
  void finish() override {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->ctx.stop();
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
      loop->connections.clear();
      loop->publishers.clear();
    }
  }
  std::size_t threads() const override { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::unique_ptr<PhaseDriver>> start_event_loops(const BenchOptions& o, Connections& c,
                                                       RunShared& shared, std::size_t threads) {
  // More loops than connections would only idle.
  const std::size_t connections = c.publishers.size() + c.receivers.size();
  auto loops = std::make_unique<EventLoops>(std::clamp<std::size_t>(threads, 1, connections));
  for (auto& p : c.publishers) {
    ZOLT_TRY(auto released, p->client->release().context("hand over the publisher to {}", p->plan->topic));
    Loop& loop = loops->next_loop();
    auto connection = std::make_unique<LoopPublisher>(loop.ctx, std::move(released), o, *p);
    ZOLT_TRY_STATUS(connection->open());
    loop.publishers.push_back(connection.get());
    loop.connections.push_back(std::move(connection));
  }
  for (auto& r : c.receivers) {
    ZOLT_TRY(auto released,
             r->client->release().context("hand over the receiver {}", r->plan->subscription_id));
    Loop& loop = loops->next_loop();
    auto connection = std::make_unique<LoopReceiver>(loop.ctx, std::move(released), o, *r, shared);
    ZOLT_TRY_STATUS(connection->open());
    loop.connections.push_back(std::move(connection));
  }
  loops->run();
  return std::unique_ptr<PhaseDriver>(std::move(loops));
}

}  // namespace zolt::bench
