// The sign-in throttle's schedule and its bounded table, on a fixed clock.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "common/sign_in_throttle.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

// Times are passed to the throttle as offsets from this point, so the schedule tests do not depend
// on when or how fast they run.
const Clock::time_point t0 = Clock::time_point() + 1000h;

// Failures at the given offsets from t0, then the wait of an attempt at `at`.
struct Case {
  const char* name;
  std::vector<Clock::duration> failures;
  Clock::duration at;
  Clock::duration wait;
};

TEST(SignInThrottle, WaitGrowsAfterFiveFailuresWithinTheWindowUpToTheCap) {
  // Gives n failure times starting at 0, so burst(5) ends at 4s. The helper below appends one more
  // time to such a list.
  auto burst = [](int n, Clock::duration step = 1s) {
    std::vector<Clock::duration> times;
    for (int i = 0; i < n; ++i) times.push_back(i * step);
    return times;
  };
  auto with = [](std::vector<Clock::duration> times, Clock::duration extra) {
    times.push_back(extra);
    return times;
  };
  // The wait doubles from 1s at the fifth failure to 16s at the ninth; the tenth would give 32s
  // and is cut to 30s. Quiet time is measured from the latest failure: burst(5) ends at 4s, so the
  // wait still holds at 64s and is gone at 65s. Six failures 59s apart span nearly five minutes,
  // yet no gap exceeds the window, so all count.
  const Case cases[] = {
      {"no failure", {}, 0s, 0s},
      {"four failures", burst(4), 5s, 0s},
      {"the fifth failure starts the wait", burst(5), 5s, 1s},
      {"sixth", burst(6), 6s, 2s},
      {"seventh", burst(7), 7s, 4s},
      {"eighth", burst(8), 8s, 8s},
      {"ninth", burst(9), 9s, 16s},
      {"tenth is at the cap", burst(10), 10s, 30s},
      {"many more stay at the cap", burst(200), 200s, 30s},
      {"a wait is kept up to the window's end", burst(5), 4s + 60s, 1s},
      {"and forgotten after it", burst(5), 4s + 61s, 0s},
      {"failures a minute apart still count", burst(6, 59s), 6 * 59s, 2s},
      {"a quiet minute starts the count afresh", with(burst(5), 4s + 61s), 4s + 61s, 0s},
      {"and five more begin it again",
       with(with(with(with(with(burst(5), 70s), 71s), 72s), 73s), 74s), 75s, 1s},
  };
  for (const Case& c : cases) {
    SignInThrottle throttle;
    for (auto offset : c.failures) throttle.record_failure("192.0.2.1", t0 + offset);
    EXPECT_EQ(throttle.wait_before_check("192.0.2.1", t0 + c.at), c.wait) << c.name;
    EXPECT_EQ(throttle.wait_before_check("192.0.2.2", t0 + c.at), 0s) << c.name << ": other key";
  }
}

TEST(SignInThrottle, OptionsShapeTheSchedule) {
  // The loop asks for the wait before recording the failure, so each row shows the effect of the
  // earlier rows. Two failures give 100ms, three 200ms, and four would give 400ms but stop at the
  // 250ms cap.
  SignInThrottle throttle(
      {.free_failures = 2, .window = 10s, .first_wait = 100ms, .max_wait = 250ms, .max_keys = 8});
  const std::pair<Clock::duration, Clock::duration> expected[] = {
      {0ms, 0ms}, {100ms, 0ms}, {200ms, 100ms}, {300ms, 200ms}, {400ms, 250ms}, {500ms, 250ms}};
  for (const auto& [offset, wait] : expected) {
    EXPECT_EQ(throttle.wait_before_check("k", t0 + offset), wait) << offset.count();
    throttle.record_failure("k", t0 + offset);
  }
}

TEST(SignInThrottle, KeysAreCutToTheirBound) {
  SignInThrottle throttle;
  const std::string key(SignInThrottle::kMaxKeyBytes, 'a');
  // The five keys differ just past the bound, so they are cut to one key with five failures,
  // enough for the first wait.
  for (int i = 0; i < 5; ++i) throttle.record_failure(key + std::to_string(i), t0);
  EXPECT_EQ(throttle.size(), 1u);
  EXPECT_EQ(throttle.wait_before_check(key + "anything", t0), 1s);
}

TEST(SignInThrottle, AFullTableForgetsFreshKeysBeforeSlowedOnes) {
  // With four places, each new flood key pushes out an earlier one that failed once, while
  // "guessed" keeps its place because its five failures have earned it a wait.
  SignInThrottle throttle({.max_keys = 4});
  for (int i = 0; i < 5; ++i) throttle.record_failure("guessed", t0);
  // A flood of fresh keys, each failing once, well inside the window.
  for (int i = 0; i < 1000; ++i) throttle.record_failure("flood-" + std::to_string(i), t0 + 1s);
  EXPECT_EQ(throttle.size(), 4u);
  EXPECT_EQ(throttle.wait_before_check("guessed", t0 + 2s), 1s);
  EXPECT_EQ(throttle.wait_before_check("flood-999", t0 + 2s), 0s);

  // Slowed keys go too when nothing else is left, oldest first.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 5; ++i) throttle.record_failure("slowed-" + std::to_string(k), t0 + 3s);
  // The first three slowed keys took the places of leftover flood keys. The fourth found just
  // slowed keys in the table, so "guessed", whose last failure was the oldest, had to go.
  EXPECT_EQ(throttle.size(), 4u);
  EXPECT_EQ(throttle.wait_before_check("guessed", t0 + 4s), 0s);
  EXPECT_EQ(throttle.wait_before_check("slowed-3", t0 + 4s), 1s);
}

TEST(SignInThrottle, KeysPastTheWindowGoFirstWhenTheTableIsFull) {
  SignInThrottle throttle({.max_keys = 2});
  for (int i = 0; i < 5; ++i) throttle.record_failure("old", t0);
  for (int i = 0; i < 4; ++i) throttle.record_failure("recent", t0 + 50s);
  // "old" is slowed but a minute quiet, "recent" not yet slowed but live: "old" makes room.
  throttle.record_failure("new", t0 + 70s);
  EXPECT_EQ(throttle.size(), 2u);
  throttle.record_failure("recent", t0 + 71s);
  EXPECT_EQ(throttle.size(), 2u) << "a known key takes no new place";
  // Proves that "recent" was kept: its failure at 71s is the fifth, 21s after the other four. Had
  // it been pushed out, that failure would count as the first and give no wait.
  EXPECT_EQ(throttle.wait_before_check("recent", t0 + 72s), 1s);
}

TEST(SignInThrottle, AddressKeyFoldsIpv4MappedAddresses) {
  // The mapped and the plain form of an IPv4 address share a key, so their failures add up in one
  // count.
  EXPECT_EQ(sign_in_address_key(asio::ip::make_address("::ffff:127.0.0.2")), "127.0.0.2");
  EXPECT_EQ(sign_in_address_key(asio::ip::make_address("127.0.0.2")), "127.0.0.2");
  EXPECT_EQ(sign_in_address_key(asio::ip::make_address("::1")), "::1");
}

TEST(SignInThrottle, WaitTurnWaitsOnATimerWithoutHoldingTheThread) {
  // With no free failures, a key that has never failed already waits 50ms, so the test needs no
  // failures recorded first.
  SignInThrottle throttle({.free_failures = 0, .first_wait = 50ms, .max_wait = 50ms});
  asio::io_context io;
  int order = 0;
  int slowed_done = 0;
  int other_done = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Spawned first but expected to finish second. If this wait blocked the thread, it would
        // take number 1.
        co_await throttle.wait_turn("slowed");
        slowed_done = ++order;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        other_done = ++order;
        co_return;
      },
      asio::detached);
  // Returns once both coroutines have finished, so the locals they capture by reference outlive
  // them.
  io.run();
  // One thread ran both: the waiting coroutine let the other finish first.
  EXPECT_EQ(other_done, 1);
  EXPECT_EQ(slowed_done, 2);
}

}  // namespace
}  // namespace zolt
