// The outbound queue's wake-ups: a writer parked on an empty queue is woken by an offer; on a
// thread that gathers wake-ups, every offer of one handler reaches it in one batch.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>

#include "broker/outbound_queue.h"

namespace zolt::broker {
namespace {

using Queue = OutboundQueue<int>;

// Parks a writer on `queue`, then offers 1, 2, 3 from one handler and records the batches.
std::vector<std::vector<int>> run(bool gather) {
  asio::io_context io(1);
  auto queue = std::make_shared<Queue>(io.get_executor(), 16);
  std::vector<std::vector<int>> batches;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::vector<int> batch = co_await queue->next_batch({}, 64);
          if (batch.empty()) co_return;
          batches.push_back(batch);
          if (batch.back() == 3) queue->close();
        }
      },
      asio::detached);
  asio::post(io, [&] {
    // The writer has parked on the empty queue by now.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue->offer(i).ok());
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
          std::vector<int> batch = co_await queue->next_batch({}, 64);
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
    ASSERT_TRUE(queue->offer(i).ok());
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue->close();
  worker.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// Records the writer has taken but not yet written still count against the capacity: a stalled
// reader pins the queue's capacity, not the capacity plus a batch.
TEST(BrokerQueue, ABatchCountsAgainstTheCapacityUntilTheWriterAsksForTheNext) {
  asio::io_context io(1);
  auto queue = std::make_shared<Queue>(io.get_executor(), 4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(queue->offer(i).ok());
  EXPECT_FALSE(queue->offer(5).ok());
  std::vector<std::vector<int>> batches;
  std::vector<bool> refused_while_written;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          std::vector<int> batch = co_await queue->next_batch({}, 64);
          // Being written: the queue is still full.
          refused_while_written.push_back(!queue->offer(9).ok());
          batches.push_back(std::move(batch));
        }
        queue->close();
      },
      asio::detached);
  // Runs once the writer asked for its next batch, the first one written.
  asio::post(io, [&] {
    EXPECT_EQ(queue->size(), 0u);
    for (int i = 5; i <= 8; ++i) EXPECT_TRUE(queue->offer(i).ok()) << i;
  });
  io.run();
  EXPECT_EQ(refused_while_written, (std::vector<bool>{true, true}));
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

}  // namespace
}  // namespace zolt::broker
