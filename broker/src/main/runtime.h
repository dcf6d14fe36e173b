// The process's asynchronous run time: one worker thread per processor, each running an io_context
// of its own, and the bounded blocking pool for SQLite, Argon2id and file work.
//
// A connection lives on one worker for its whole life, so its reader, its writer and the records
// it hands itself never cross threads; only records routed between connections on different
// workers wake another thread. With one io_context shared by every worker, each posted handler
// woke an idle thread instead, and those wake-ups dominated the broker's CPU time.
//
// Destruction stops the io_contexts (cancelling every task), joins the workers, then stops the
// blocking pool, waiting for work that has already begun, and only then destroys the pending
// tasks, so that no pool task completes into a destroyed io_context.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "common/blocking_pool.h"
#include "common/error.h"

namespace zolt::cli {

class Runtime {
 public:
  // Fails with the operating system's error when a thread cannot be started.
  static Result<std::unique_ptr<Runtime>> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's io_context: start-up, signals, the accept loop and the UDP listener.
  asio::io_context& io() { return *ios_.front(); }
  // One executor per worker, for spreading connections.
  std::vector<asio::io_context::executor_type> worker_executors() const;
  // A handle on the pool for the services. The Runtime owns the pool; the handle must not be
  // used after the Runtime is gone (every task that holds one dies with the io_context first).
  std::shared_ptr<BlockingPool> blocking_pool() const;
  std::size_t worker_count() const { return workers_.size(); }

 private:
  Runtime() = default;

  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::unique_ptr<BlockingPool> pool_;
  std::vector<std::thread> workers_;
};

}  // namespace zolt::cli
