// The outbound queue: admission by bytes, and its wake-ups (a writer parked on an empty queue is
// woken by an offer; on a thread that gathers wake-ups, every offer of one handler reaches it in
// one batch).
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "broker/outbound_queue.h"

namespace zolt::broker {
namespace {

using Queue = OutboundQueue<int>;

// Admission at the edge of the byte budget (1000 here): records the writer has taken count until
// it asks for more, and an empty queue takes any one record, however large.
TEST(BrokerQueue, AdmitsByCostWithinTheBudget) {
  struct Case {
    const char* what;
    std::vector<std::size_t> taken;   // costs of the batch the writer holds
    std::vector<std::size_t> queued;  // costs still queued
    std::size_t offered;
    bool admitted;
  };
  const Case cases[] = {
      {"exactly fills the budget", {}, {600}, 400, true},
      {"one byte more", {}, {600}, 401, false},
      {"the largest record into an empty queue", {}, {}, 70000, true},
      {"anything behind a record larger than the budget", {}, {70000}, 1, false},
      {"the writer's batch fills part of the budget", {600}, {}, 400, true},
      {"the writer's batch and one byte more", {600}, {}, 401, false},
      {"the writer's batch and queued records together", {300}, {300}, 401, false},
      {"a large record while the writer holds a small one", {1}, {}, 70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io(1);
    auto queue = std::make_shared<Queue>(io.get_executor(), 1000);
    int n = 0;
    for (std::size_t cost : c.taken) ASSERT_TRUE(queue->offer(++n, cost).ok());
    if (!c.taken.empty()) {
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { (void)co_await queue->next_batch({}, 64, 1 << 20); },
          asio::detached);
      io.run();
    }
    for (std::size_t cost : c.queued) ASSERT_TRUE(queue->offer(++n, cost).ok());
    const std::size_t bytes = queue->queued_bytes();
    const std::size_t size = queue->size();
    Status offered = queue->offer(++n, c.offered);
    EXPECT_EQ(offered.ok(), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(queue->queued_bytes(), bytes + c.offered);
    } else {
      EXPECT_EQ(offered.error().message(), "outbound queue full");
      EXPECT_EQ(queue->queued_bytes(), bytes);
      EXPECT_EQ(queue->size(), size);
    }
  }
}

// Parks a writer on `queue`, then offers 1, 2, 3 from one handler and records the batches.
std::vector<std::vector<int>> run(bool gather) {
  asio::io_context io(1);
  auto queue = std::make_shared<Queue>(io.get_executor(), 16);
  std::vector<std::vector<int>> batches;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::vector<int> batch = co_await queue->next_batch({}, 64, 1 << 20);
          if (batch.empty()) co_return;
          batches.push_back(batch);
          if (batch.back() == 3) queue->close();
        }
      },
      asio::detached);
  asio::post(io, [&] {
    // The writer has parked on the empty queue by now.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue->offer(i, 1).ok());
  });
  std::thread worker([&] {
    if (gather) gather_wakes_on_this_thread(io);
    io.run();
  });
  worker.join();
  return batches;
}

TEST(BrokerQueue, GatheredWakeUpsBringOneHandlersOffersInOneBatch) {
  EXPECT_EQ(run(true), (std::vector<std::vector<int>>{{1, 2, 3}}));
}

TEST(BrokerQueue, WithoutGatheringEveryRecordStillArrivesInOrder) {
  std::vector<int> all;
  for (const auto& batch : run(false)) all.insert(all.end(), batch.begin(), batch.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3}));
}

TEST(BrokerQueue, OffersFromAnotherThreadWakeAParkedWriter) {
  asio::io_context io(1);
  auto queue = std::make_shared<Queue>(io.get_executor(), 128);
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::vector<int> batch = co_await queue->next_batch({}, 64, 1 << 20);
          if (batch.empty()) co_return;
          got.insert(got.end(), batch.begin(), batch.end());
        }
      },
      asio::detached);
  // The parked writer is the io_context's outstanding work: run() returns when it ends.
  std::thread worker([&] {
    gather_wakes_on_this_thread(io);
    io.run();
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(queue->offer(i, 1).ok());
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue->close();
  worker.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// Records the writer has taken but not yet written still count against the budget: a stalled
// reader pins the queue's budget, not the budget plus a batch.
TEST(BrokerQueue, ABatchCountsAgainstTheBudgetUntilTheWriterAsksForTheNext) {
  asio::io_context io(1);
  auto queue = std::make_shared<Queue>(io.get_executor(), 4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(queue->offer(i, 1).ok());
  EXPECT_FALSE(queue->offer(5, 1).ok());
  std::vector<std::vector<int>> batches;
  std::vector<bool> refused_while_written;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          std::vector<int> batch = co_await queue->next_batch({}, 64, 1 << 20);
          // Being written: the queue is still full.
          refused_while_written.push_back(!queue->offer(9, 1).ok());
          batches.push_back(std::move(batch));
        }
        queue->close();
      },
      asio::detached);
  // Runs once the writer asked for its next batch, the first one written.
  asio::post(io, [&] {
    EXPECT_EQ(queue->size(), 0u);
    for (int i = 5; i <= 8; ++i) EXPECT_TRUE(queue->offer(i, 1).ok()) << i;
  });
  io.run();
  EXPECT_EQ(refused_while_written, (std::vector<bool>{true, true}));
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

// Takes every record at once and notes which connection wrote what, in order.
class LoggingDirectWriter final : public DirectWriter<int> {
 public:
  LoggingDirectWriter(char name, std::vector<std::pair<char, int>>& log) : name_(name), log_(log) {}
  std::size_t write_now(std::vector<int>& records) override {
    for (int r : records) log_.emplace_back(name_, r);
    return records.size();
  }
  bool encode_now(int&) override { return false; }

 private:
  const char name_;
  std::vector<std::pair<char, int>>& log_;
};

// A reader's thread, which gathers wake-ups, and another worker's, already running.
struct TwoWorkers {
  asio::io_context io{1};
  asio::io_context other{1};
  asio::executor_work_guard<asio::io_context::executor_type> other_work =
      asio::make_work_guard(other);
  std::thread other_thread{[this] { other.run(); }};

  ~TwoWorkers() { stop_other(); }

  // Once the writers started on `other` have parked (a handler posted behind their starts has
  // run), runs `handler` as one handler of the reader's thread, then closes `queues` and waits
  // until every writer has ended.
  void run(std::function<void()> handler, const std::vector<std::shared_ptr<Queue>>& queues) {
    std::promise<void> parked;
    asio::post(other, [&parked] { parked.set_value(); });
    parked.get_future().wait();
    asio::post(io, std::move(handler));
    asio::post(io, [&queues] {
      for (auto& queue : queues) queue->close();
    });
    std::thread worker([this] {
      gather_wakes_on_this_thread(io);
      io.run();
    });
    worker.join();
    stop_other();
  }

  void stop_other() {
    other_work.reset();
    if (other_thread.joinable()) other_thread.join();
  }
};

// A reader that delivers its handler's wake-ups before it waits: its own connection's records
// (queue 'a') go after the other connections'. A connection whose writer runs on the reader's
// thread is always written directly; of those on other threads, only the first eight are, and
// the rest go to their own writers, so that a wide fan-out is sealed and sent by many threads.
// Every record is written once, and the handler posted for the same wake-ups later finds nothing to
// do.
TEST(BrokerQueue, DeliveringGatheredWakeUpsNowPutsTheOwnConnectionLast) {
  struct Case {
    const char* what;
    std::size_t others;  // queues besides 'a', which is offered to first
    bool elsewhere;      // their writers run on another thread
  };
  const Case cases[] = {
      {"one connection on this thread", 1, false},
      {"twenty connections on this thread", 20, false},
      {"one connection on another thread", 1, true},
      {"more connections on other threads than direct turns", 20, true},
  };
  constexpr std::size_t kDirectTurns = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoWorkers workers;
    asio::io_context& io = workers.io;
    asio::io_context& other = workers.other;
    std::vector<std::pair<char, int>> direct_log;  // only the reader's thread writes directly
    std::mutex writers_mutex;
    std::vector<int> written_by_writers;  // guarded by writers_mutex
    std::vector<std::shared_ptr<Queue>> queues;
    for (std::size_t i = 0; i <= c.others; ++i) {
      asio::io_context& home = i > 0 && c.elsewhere ? other : io;
      auto queue = std::make_shared<Queue>(home.get_executor(), 1024);
      queue->allow_direct_writes(
          std::make_shared<LoggingDirectWriter>(static_cast<char>('a' + i), direct_log));
      asio::co_spawn(
          home,
          [queue, &writers_mutex, &written_by_writers]() -> asio::awaitable<void> {
            for (;;) {
              std::vector<int> batch = co_await queue->next_batch({}, 64, 1 << 20);
              if (batch.empty()) co_return;
              std::lock_guard lock(writers_mutex);
              written_by_writers.insert(written_by_writers.end(), batch.begin(), batch.end());
            }
          },
          asio::detached);
      queues.push_back(queue);
    }
    const std::size_t direct_others = c.elsewhere ? std::min(c.others, kDirectTurns) : c.others;
    workers.run(
        [&] {
          // 'a' is the reader's own connection, offered to first.
          EXPECT_TRUE(queues[0]->offer(1, 1).ok());
          EXPECT_TRUE(queues[0]->offer(2, 1).ok());
          for (std::size_t i = 1; i < queues.size(); ++i)
            EXPECT_TRUE(queues[i]->offer(static_cast<int>(10 + i), 1).ok());
          deliver_gathered_now(queues[0].get());
          // Written before this handler returned.
          EXPECT_EQ(direct_log.size(), direct_others + 2);
        },
        queues);
    std::vector<std::pair<char, int>> expected;
    std::vector<int> expected_by_writers;
    for (std::size_t i = 1; i < queues.size(); ++i) {
      if (i <= direct_others)
        expected.emplace_back(static_cast<char>('a' + i), static_cast<int>(10 + i));
      else
        expected_by_writers.push_back(static_cast<int>(10 + i));
    }
    expected.insert(expected.end(), {{'a', 1}, {'a', 2}});
    EXPECT_EQ(direct_log, expected);
    std::sort(written_by_writers.begin(), written_by_writers.end());
    EXPECT_EQ(written_by_writers, expected_by_writers);
  }
}

// Seals a record by negating it. Counts what it sealed.
class SealingDirectWriter final : public DirectWriter<int> {
 public:
  explicit SealingDirectWriter(std::atomic<int>& sealed) : sealed_(sealed) {}
  std::size_t write_now(std::vector<int>&) override {
    ADD_FAILURE() << "a large record was written directly";
    return 0;
  }
  bool encode_now(int& record) override {
    record = -record;
    ++sealed_;
    return true;
  }

 private:
  std::atomic<int>& sealed_;
};

// Large sealed records offered faster than their writer on another thread takes them: once a
// half of the queue's budget waits to be sealed, each offer seals the two oldest such records
// on the offering thread, in queue order, so that the writer only sends those. The writer's
// records keep their order whoever sealed them. A reader's thread does this for the first target
// of a read as often as it needs and for two more, so that a fan-out stays sealed by many threads.
TEST(BrokerQueue, AWriterBehindOnLargeRecordsHasSomeSealedByTheOfferingThread) {
  constexpr std::size_t kLarge = 16 * 1024;
  constexpr std::size_t kBudget = 512 * 1024;  // half: 16 records of kLarge
  constexpr int kOffers = 20;                  // per queue, one after the other, in one handler
  // After offers 17 and 19 more than 16 records wait: two are sealed each time.
  std::vector<int> behind;
  for (int r = 1; r <= kOffers; ++r) behind.push_back(r <= 4 ? -r : r);
  std::vector<int> untouched;
  for (int r = 1; r <= kOffers; ++r) untouched.push_back(r);
  struct Case {
    const char* what;
    bool elsewhere;                          // the writers run on another thread
    std::vector<std::vector<int>> expected;  // per queue, in writing order; negative: sealed here
  };
  const Case cases[] = {
      {"one writer elsewhere", true, {behind}},
      {"the writer on this thread", false, {untouched}},
      {"more targets than turns", true, {behind, behind, behind, untouched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoWorkers workers;
    std::atomic<int> sealed{0};
    std::vector<std::shared_ptr<Queue>> queues;
    std::vector<std::vector<int>> by_writers(c.expected.size());  // each touched by its writer
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      asio::io_context& home = c.elsewhere ? workers.other : workers.io;
      auto queue = std::make_shared<Queue>(home.get_executor(), kBudget);
      queue->allow_direct_writes(std::make_shared<SealingDirectWriter>(sealed));
      asio::co_spawn(
          home,
          [queue, &got = by_writers[i]]() -> asio::awaitable<void> {
            for (;;) {
              std::vector<int> batch = co_await queue->next_batch({}, 64, 1 << 20);
              if (batch.empty()) co_return;
              queue->batch_encoded();
              got.insert(got.end(), batch.begin(), batch.end());
            }
          },
          asio::detached);
      queues.push_back(queue);
    }
    workers.run(
        [&] {
          deliver_gathered_now(nullptr);  // the turns of a fresh read
          for (auto& queue : queues) {
            for (int r = 1; r <= kOffers; ++r)
              EXPECT_TRUE(
                  queue->offer(r, kLarge, true, [](std::uint64_t) { return Status{}; }).ok());
          }
        },
        queues);
    int expected_sealed = 0;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(by_writers[i], c.expected[i]) << "queue " << i;
      expected_sealed += static_cast<int>(
          std::count_if(c.expected[i].begin(), c.expected[i].end(), [](int r) { return r < 0; }));
    }
    EXPECT_EQ(sealed.load(), expected_sealed);
  }
}

}  // namespace
}  // namespace zolt::broker
