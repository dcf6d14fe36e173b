// Costs of the credential store on the Auth path: the cache key, a cached authentication, the
// grant selection of a Subscribe, and one Argon2id verification (what a cache miss pays).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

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
  for (int i = 0; i < 32; ++i) p.delivery_grants.push_back({"area" + std::to_string(i) + "/#", "broadcast", ""});
  p.delivery_grants.push_back({"work/#", "shared", "workers"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth::find_delivery_grant(p, "work/queue/a", "workers"));
  }
}
BENCHMARK(BM_FindDeliveryGrant);

void BM_VerifyPassword(benchmark::State& state) {
  const auto hash = auth::hash_password("bench password");
  for (auto _ : state) benchmark::DoNotOptimize(auth::verify_password("bench password", hash.value()));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// A repeated Auth answered from the cache, including the hop through the io_context.
void BM_CachedAuthenticate(benchmark::State& state) {
  char templ[] = "/tmp/zolt-auth-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(templ);
  const auto db = dir / "zolt-broker.sqlite3";
  if (!auth::create_principal(db, "c", "u", "bench password", "client", {}).ok()) {
    state.SkipWithError("create principal");
    return;
  }
  auto pool = std::make_shared<BlockingPool>(2);
  asio::io_context io;
  auth::CredentialServiceOptions options;
  options.sqlite_path = db;
  std::optional<auth::CredentialService> service;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto created = co_await auth::CredentialService::create(options, pool);
    if (created.ok()) service.emplace(std::move(created).value());
    if (service) co_await service->authenticate("c", "u", "bench password");
  }, [](std::exception_ptr) {});
  io.run();
  if (!service) {
    state.SkipWithError("create service");
    return;
  }
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ok = (co_await service->authenticate("c", "u", "bench password")).principal != nullptr;
    }, [](std::exception_ptr) {});
    io.restart();
    io.run();
    benchmark::DoNotOptimize(ok);
  }
  service.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CachedAuthenticate);

}  // namespace
