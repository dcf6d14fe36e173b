// Costs of the credential store on the Auth path: the cache key, a cached authentication, the
// grant selection of a Subscribe, one Argon2id verification (what a cache miss pays), and the
// resident memory left behind by a storm of failed authentications.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "common/blocking_pool.h"

namespace {

using namespace zolt;

void BM_AuthCacheKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth::auth_cache_key("sensor-client-0001", "sensor", "a password"));
  }
}
BENCHMARK(BM_AuthCacheKey);

void BM_FindDeliveryGrant(benchmark::State& state) {
  auth::AuthorizedPrincipal p;
  for (int i = 0; i < 32; ++i)
    p.delivery_grants.push_back({"area" + std::to_string(i) + "/#", "broadcast", ""});
  p.delivery_grants.push_back({"work/#", "shared", "workers"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth::find_delivery_grant(p, "work/queue/a", "workers"));
  }
}
BENCHMARK(BM_FindDeliveryGrant);

void BM_VerifyPassword(benchmark::State& state) {
  const auto hash = auth::hash_password("bench password");
  for (auto _ : state)
    benchmark::DoNotOptimize(auth::verify_password("bench password", hash.value()));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// A fresh store holding the principal "c"/"u" with the password "bench password", and a
// credential service over it; `service` stays empty when either cannot be made.
struct BenchStore {
  BenchStore(std::size_t threads, std::uint64_t cache_entries)
      : pool(std::make_shared<BlockingPool>(threads)) {
    char templ[] = "/tmp/zolt-auth-bench-XXXXXX";
    dir = mkdtemp(templ);
    const auto db = dir / "zolt-broker.sqlite3";
    if (!auth::create_principal(db, "c", "u", "bench password", "client", {}).ok()) return;
    auth::CredentialServiceOptions options;
    options.sqlite_path = db;
    options.auth_cache_entries = cache_entries;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto created = co_await auth::CredentialService::create(options, pool);
          if (created.ok()) service.emplace(std::move(created).value());
        },
        [](std::exception_ptr) {});
    io.run();
  }
  ~BenchStore() {
    service.reset();
    std::filesystem::remove_all(dir);
  }
  // Runs what was spawned on `io` to its end.
  void run() {
    io.restart();
    io.run();
  }

  std::filesystem::path dir;
  std::shared_ptr<BlockingPool> pool;
  asio::io_context io;
  std::optional<auth::CredentialService> service;
};

// A repeated Auth answered from the cache, including the hop through the io_context.
void BM_CachedAuthenticate(benchmark::State& state) {
  BenchStore store(2, 4096);
  if (!store.service) {
    state.SkipWithError("create service");
    return;
  }
  bool ok = false;
  auto authenticate = [&]() -> asio::awaitable<void> {
    ok = (co_await store.service->authenticate("c", "u", "bench password")).principal != nullptr;
  };
  asio::co_spawn(store.io, authenticate, [](std::exception_ptr) {});
  store.run();
  for (auto _ : state) {
    asio::co_spawn(store.io, authenticate, [](std::exception_ptr) {});
    store.run();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_CachedAuthenticate);

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// The blocking pool the service builds: four threads per processor, 8 to 512.
std::size_t service_pool_threads() {
  return std::clamp<std::size_t>(4 * std::thread::hardware_concurrency(), 8, 512);
}

constexpr int kStormAuths = 1600;

// 1,600 Auths with distinct wrong passwords (each a cache miss, so one Argon2id run each) on the
// service's pool. rss_after_MiB is what the process keeps once the storm is over; run this
// benchmark alone (--benchmark_filter) so that no other benchmark's memory is counted.
void BM_AuthStormResidentMemory(benchmark::State& state) {
  BenchStore store(service_pool_threads(), 2 * kStormAuths);
  if (!store.service) {
    state.SkipWithError("create service");
    return;
  }
  const double before = resident_mib();
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kStormAuths; ++i) {
      asio::co_spawn(
          store.io,
          [&, i]() -> asio::awaitable<void> {
            auto outcome = co_await store.service->authenticate(
                "c", "u", "wrong password " + std::to_string(i));
            if (outcome.principal == nullptr) ++failed;
          },
          [](std::exception_ptr) {});
    }
    store.run();
  }
  state.counters["failed_auths"] = failed;
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = resident_mib();
}
BENCHMARK(BM_AuthStormResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same storm of Argon2id runs with libargon2's default allocation (malloc and free), which
// the broker used before: the figure the mapped allocation is measured against.
void BM_AuthStormResidentMemoryMallocBaseline(benchmark::State& state) {
  auto pool = std::make_shared<BlockingPool>(service_pool_threads());
  const std::size_t gate = std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 256);
  const double before = resident_mib();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> runners;
    // `gate` hashes at a time, each on whichever pool thread takes it, as the service's gate does.
    std::atomic<int> done{0};
    for (std::size_t r = 0; r < gate; ++r) {
      runners.emplace_back([&] {
        for (int i = next++; i < kStormAuths; i = next++) {
          std::promise<void> finished;
          asio::post(pool->executor(), [&] {
            std::uint8_t out[32], salt[16] = {1};
            std::string pwd = "wrong password " + std::to_string(i);
            argon2_context ctx{};
            ctx.out = out;
            ctx.outlen = sizeof out;
            ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
            ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
            ctx.salt = salt;
            ctx.saltlen = sizeof salt;
            ctx.t_cost = 2;
            ctx.m_cost = 19456;
            ctx.lanes = 1;
            ctx.threads = 1;
            ctx.version = ARGON2_VERSION_13;
            argon2_ctx(&ctx, Argon2_id);
            finished.set_value();
          });
          finished.get_future().wait();
          ++done;
        }
      });
    }
    for (auto& t : runners) t.join();
    benchmark::DoNotOptimize(done.load());
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = resident_mib();
}
BENCHMARK(BM_AuthStormResidentMemoryMallocBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
