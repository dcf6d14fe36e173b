// Slows password guessing. After `free_failures` failed sign-ins under one key (a peer address,
// or a peer address and a client id), every further attempt under that key waits before it is
// checked: `first_wait`, doubled with each further failure up to `max_wait`. A failure more than
// `window` after the key's previous one starts its count afresh. Successes change nothing, so a
// guesser cannot clear its count by signing in to an account of its own.
//
// The table holds at most `max_keys` keys whatever peers send. When it is full, the key whose
// last failure is oldest goes, keys not yet slowed before slowed ones: a flood of fresh keys
// cannot wash out the keys that are being guessed under.
//
// Thread-safe: each call holds one mutex for a few map operations. Time is passed in, so the
// schedule can be tested on a fixed clock; `wait_turn` reads the steady clock.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolt {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t free_failures = 5;
    Clock::duration window = std::chrono::minutes(1);
    Clock::duration first_wait = std::chrono::seconds(1);
    Clock::duration max_wait = std::chrono::seconds(30);
    std::size_t max_keys = 16384;  // at least 1
  };

  // Keys are cut to this many bytes; nothing longer can name a principal.
  static constexpr std::size_t kMaxKeyBytes = 256;

  SignInThrottle();  // the default Options
  explicit SignInThrottle(Options options);
  SignInThrottle(const SignInThrottle&) = delete;
  SignInThrottle& operator=(const SignInThrottle&) = delete;

  // How long an attempt under `key` that starts at `now` waits before it is checked.
  Clock::duration wait_before_check(std::string_view key, Clock::time_point now) const;
  void record_failure(std::string_view key, Clock::time_point now);
  std::size_t size() const;

  // Waits `wait_before_check(key, now)` on a timer of the calling coroutine's executor.
  asio::awaitable<void> wait_turn(std::string key) const;

 private:
  struct Entry {
    std::string key;
    std::size_t failures = 0;
    Clock::time_point last_failure;
    bool slowed = false;  // which list holds it: failures >= free_failures at the last failure
  };
  using Entries = std::list<Entry>;  // oldest last failure first

  // The entry's failures as of `now`: zero once `window` has passed since its last one.
  std::size_t live_failures(const Entry& entry, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  const Options options_;
  mutable std::mutex mutex_;
  // All guarded by mutex_. Every entry is in one of the lists and in the index.
  Entries fresh_;
  Entries slowed_;
  std::unordered_map<std::string_view, Entries::iterator> index_;  // views into the entries' keys
};

// The address part of a key: an IPv4-mapped IPv6 address as the IPv4 address it carries, so that
// a dual-stack listener keys a peer as a v4 one would.
std::string sign_in_address_key(const asio::ip::address& address);

// Defined here, not in the module's sources: clang 14 cannot emit debug information for this
// coroutine at -O2, and the fuzz build compiles this module with clang; only the listeners that
// wait ever instantiate it.
inline asio::awaitable<void> SignInThrottle::wait_turn(std::string key) const {
  const Clock::duration wait = wait_before_check(key, Clock::now());
  if (wait <= Clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace zolt
