// A bounded pool of threads for blocking work (SQLite, Argon2id, file I/O), and `run_blocking`,
// which runs one function there and resumes the awaiting coroutine on its own executor.
//
// `run_blocking(pool, fn, "join ...")` yields fn's Result<T> unchanged. When the pool task itself
// fails (fn throws, or the pool is stopped before fn runs), it yields an error whose outermost
// message is the given join message over a description of that failure. The pool must outlive
// every await on it.
//
// Name the lambda before awaiting: `auto task = [..] {..}; co_await run_blocking(pool,
// std::move(task), "join ...");`. g++ 12 destroys a closure temporary written inside a co_await
// expression twice.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace zolt {

class BlockingPool {
 public:
  // Starts `threads` worker threads (at least one).
  explicit BlockingPool(std::size_t threads);
  // Stops the pool and joins its threads; queued tasks are dropped and report their failure.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Refuses new tasks and drops queued ones; running tasks finish. Any thread may call it.
  void stop();
  // Stops the pool and waits for its running tasks, whose completions go to their io_contexts:
  // those must still exist. Not from a pool thread.
  void join();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::size_t size() const { return threads_; }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  std::size_t threads_;
  std::atomic<bool> stopped_{false};
  asio::thread_pool pool_;
};

// Describes why a pool task produced no result: "blocking task failed: <what>" and the like.
Error blocking_task_failure(std::exception_ptr exception);
Error blocking_pool_stopped();

namespace detail {

// Hands the outcome to the waiting handler exactly once, on the handler's own executor.
template <typename R, typename Handler>
class BlockingCompletion {
 public:
  BlockingCompletion(Handler handler, std::string join_message)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)),
        join_message_(std::move(join_message)) {}

  void complete(R result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor, [h = std::move(*handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    work_.reset();
  }
  void fail(Error cause) { complete(R(std::move(cause).context(join_message_))); }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
  std::string join_message_;
};

// The pool task. Destroyed without running (a stopped pool), it still completes the wait.
template <typename F, typename Completion>
class BlockingTask {
 public:
  BlockingTask(F fn, std::shared_ptr<Completion> completion)
      : fn_(std::move(fn)), completion_(std::move(completion)) {}
  BlockingTask(BlockingTask&& other) noexcept
      : fn_(std::move(other.fn_)), completion_(std::move(other.completion_)) {}
  BlockingTask& operator=(BlockingTask&&) = delete;
  ~BlockingTask() {
    if (completion_) completion_->fail(blocking_pool_stopped());
  }

  void operator()() {
    auto completion = std::move(completion_);
    try {
      completion->complete(fn_());
    } catch (...) {
      completion->fail(blocking_task_failure(std::current_exception()));
    }
  }

 private:
  F fn_;
  std::shared_ptr<Completion> completion_;
};

}  // namespace detail

// Not a coroutine itself: g++ 12 destroys a lambda passed by value to a coroutine twice when the
// argument is a temporary, and callers naturally pass lambdas here. async_initiate keeps its own
// moved copies of `fn` and the message until the task completes.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn,
                                                       std::string join_message) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [pool = &pool](auto handler, F fn, std::string join_message) {
    using Completion = detail::BlockingCompletion<R, decltype(handler)>;
    auto completion = std::make_shared<Completion>(std::move(handler), std::move(join_message));
    if (pool->stopped()) {
      completion->fail(blocking_pool_stopped());
      return;
    }
    asio::post(pool->executor(), detail::BlockingTask<F, Completion>(std::move(fn), completion));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), asio::use_awaitable, std::move(fn), std::move(join_message));
}

}  // namespace zolt
