// The cost an emitting thread pays per event: filtered out (the common case for debug events on
// hot paths), and enabled with a few fields through the log store layer (render, redact, ring,
// channel offer; the disk write happens on the writer thread).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/event.h"
#include "common/event_console.h"
#include "log_store/log_store.h"

namespace {

using zolt::events::Filter;
using zolt::events::Level;

const std::uint64_t kDefaultMaxFileBytes = zolt::log_store::LogStoreOptions{}.max_file_bytes;

struct StoreFixture {
  explicit StoreFixture(std::uint64_t max_file_bytes = kDefaultMaxFileBytes) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zolt-log-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    zolt::log_store::LogStoreOptions options;
    options.directory = dir;
    options.max_file_bytes = max_file_bytes;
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

// The seventeen fields of one communication event, as a worker emits it for a routed Message.
void emit_communication_event(const std::string& connection, const std::string& remote,
                              std::uint64_t n) {
  ZOLT_INFO("zolt_broker::broker", "ZOLT communication", {"direction", "sent"}, {"protocol", "tcp"},
            {"connection_id", connection}, {"remote", remote}, {"remote_ip", "127.0.0.1"},
            {"remote_port", std::uint16_t{50000}}, {"client_id", "bench-subscriber-17"},
            {"username", "bench"}, {"principal_kind", "client"}, {"record", "Message"},
            {"encrypted", true}, {"header_bytes", std::uint64_t{180}},
            {"payload_bytes", std::uint64_t{256}}, {"wire_bytes", std::uint64_t{463} + (n & 7)},
            {"topic", "bench/fanout"});
}

// A store and a console writing to /dev/null, shared by a benchmark's threads: the first thread
// makes them and installs the layers `install` builds from them, and takes them down at the end.
// `max_file_bytes` is the store's limit per day file.
class PipelineFixture {
 public:
  template <typename Install>
  PipelineFixture(const benchmark::State& state, Install install,
                  std::uint64_t max_file_bytes = kDefaultMaxFileBytes)
      : first_(state.thread_index() == 0) {
    if (!first_) return;
    fixture_ = new StoreFixture(max_file_bytes);
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    zolt::events::ConsoleOptions console;
    console.colour = false;
    console.fd = null_fd_;
    install(std::move(console), *fixture_->store);
  }
  ~PipelineFixture() {
    if (!first_) return;
    delete fixture_;
    fixture_ = nullptr;
    ::close(null_fd_);
  }
  PipelineFixture(const PipelineFixture&) = delete;
  PipelineFixture& operator=(const PipelineFixture&) = delete;

 private:
  static inline StoreFixture* fixture_ = nullptr;
  static inline int null_fd_ = -1;
  const bool first_;
};

// The serve pipeline (console to /dev/null, then the store) with the seventeen fields of one
// communication event, from several emitting threads at once: what the broker's workers pay per
// record at "info", their meeting on the layers' locks included.
void BM_CommunicationEventThroughPipeline(benchmark::State& state) {
  const PipelineFixture pipeline(state, [](zolt::events::ConsoleOptions console, auto& store) {
    zolt::events::install(Filter::at_level(Level::kInfo),
                          {zolt::events::make_console_layer(std::move(console)),
                           zolt::log_store::make_log_store_layer(store)});
  });
  const std::string remote = "127.0.0.1:" + std::to_string(50000 + state.thread_index());
  const std::string connection = "c-" + std::to_string(state.thread_index());
  std::uint64_t n = 0;
  for (auto _ : state) emit_communication_event(connection, remote, n++);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CommunicationEventThroughPipeline)->Threads(1)->Threads(4)->UseRealTime();

// The layer serve installs (the console and the store as one), fed as a worker feeds it: the
// events of one write, range(0) of them, inside one events::EventBatch.
void run_serve_layer(benchmark::State& state, std::uint64_t max_file_bytes) {
  const PipelineFixture pipeline(
      state,
      [](zolt::events::ConsoleOptions console, auto& store) {
        zolt::events::install(
            Filter::at_level(Level::kInfo),
            {zolt::log_store::make_console_and_store_layer(std::move(console), store)});
      },
      max_file_bytes);
  const std::string remote = "127.0.0.1:" + std::to_string(50000 + state.thread_index());
  const std::string connection = "c-" + std::to_string(state.thread_index());
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    const zolt::events::EventBatch together;
    for (std::uint64_t i = 0; i < batch; ++i) emit_communication_event(connection, remote, n++);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_CommunicationEventThroughServeLayer(benchmark::State& state) {
  run_serve_layer(state, kDefaultMaxFileBytes);
}
BENCHMARK(BM_CommunicationEventThroughServeLayer)
    ->Arg(1)
    ->Arg(16)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// The same once today's day file is full, as it is within a second of load at "info": a limit of
// 1 byte, so no entry is ever written. CPU time is the whole process's, the writer thread's
// included.
void BM_CommunicationEventIntoFullDayFile(benchmark::State& state) {
  run_serve_layer(state, 1);
}
BENCHMARK(BM_CommunicationEventIntoFullDayFile)
    ->Arg(16)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
