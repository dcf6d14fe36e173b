// The cost an emitting thread pays per event: filtered out (the common case for debug events on
// hot paths), and enabled with a few fields through the log store layer (render, redact, ring,
// channel offer; the disk write happens on the writer thread).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/event.h"
#include "log_store/log_store.h"

namespace {

using zolt::events::Filter;
using zolt::events::Level;

struct StoreFixture {
  StoreFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolt-log-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    zolt::log_store::LogStoreOptions options;
    options.directory = dir;
    store.emplace(std::move(zolt::log_store::start_log_store(options)).value());
  }
  ~StoreFixture() {
    zolt::events::uninstall();
    store->close(std::chrono::milliseconds(100));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::optional<zolt::log_store::LogStore> store;
};

void BM_FilteredOutByLevel(benchmark::State& state) {
  StoreFixture fixture;
  zolt::events::install(Filter::at_level(Level::kInfo),
                        {zolt::log_store::make_log_store_layer(*fixture.store)});
  std::uint64_t n = 0;
  for (auto _ : state) {
    ZOLT_DEBUG("zolt_broker::broker", "ZOLT record", {"connection_id", "c-1"}, {"bytes", n});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredOutByLevel);

// A targeted directive lets debug through for one module, so every debug event elsewhere passes
// the level gate and is refused by the target match.
void BM_FilteredOutByTarget(benchmark::State& state) {
  StoreFixture fixture;
  zolt::events::install(std::move(Filter::parse("info,zolt_broker::portal=debug")).value(),
                        {zolt::log_store::make_log_store_layer(*fixture.store)});
  std::uint64_t n = 0;
  for (auto _ : state) {
    ZOLT_DEBUG("zolt_broker::broker", "ZOLT record", {"connection_id", "c-1"}, {"bytes", n});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredOutByTarget);

void BM_EnabledThroughStore(benchmark::State& state) {
  StoreFixture fixture;
  zolt::events::install(Filter::at_level(Level::kInfo),
                        {zolt::log_store::make_log_store_layer(*fixture.store)});
  const std::string remote = "127.0.0.1:50000";
  std::uint64_t n = 0;
  for (auto _ : state) {
    ZOLT_INFO("zolt_broker::broker", "ZOLT communication", {"connection_id", "c-1"},
              {"remote", remote}, {"bytes", n}, {"encrypted", true}, {"password", "pw"});
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EnabledThroughStore);

}  // namespace
