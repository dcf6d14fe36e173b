// The process's asynchronous run time: one io_context served by one worker thread per processor,
// and the bounded blocking pool for SQLite, Argon2id and file work.
//
// Destruction stops the io_context (cancelling every task), joins the workers, then stops the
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

  asio::io_context& io() { return *io_; }
  // A handle on the pool for the services. The Runtime owns the pool; the handle must not be
  // used after the Runtime is gone (every task that holds one dies with the io_context first).
  std::shared_ptr<BlockingPool> blocking_pool() const;
  std::size_t worker_count() const { return workers_.size(); }

 private:
  Runtime() = default;

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<BlockingPool> pool_;
  std::vector<std::thread> workers_;
};

}  // namespace zolt::cli
