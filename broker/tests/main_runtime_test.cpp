#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/ip/tcp.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "main/runtime.h"

namespace zolt::cli {
namespace {

// An accept first makes its peer socket on the worker that will run the connection, inside an
// initiation that must not throw. With no descriptor left to make, every worker must still take
// one; a worker that had not yet made its epoll instance used to throw there and end the service.
TEST(MainRuntimeTest, EveryWorkerTakesASocketWithNoDescriptorLeft) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe, which it cannot make here.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<std::string> failures;
  for (const auto& worker : (*runtime)->worker_executors()) {
    try {
      asio::ip::tcp::socket peer(worker);
    } catch (const std::system_error& e) {
      failures.push_back(e.what());
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << (*runtime)->worker_count()
                                << " workers: " << failures.front();
}

}  // namespace
}  // namespace zolt::cli
