#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/event_console.h"
#include "log_store/store_internal.h"

namespace zolt::log_store {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kExitDrainGrace{2000};

// Every channel ever opened, so that process exit can give each writer a bounded moment to write
// what is queued. Leaked on purpose: the exit handler must find it intact whatever the order of
// static destruction.
std::mutex& channels_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::weak_ptr<LogChannel>>& open_channels() {
  static auto* v = new std::vector<std::weak_ptr<LogChannel>>();
  return *v;
}

void drain_at_exit() {
  std::vector<std::shared_ptr<LogChannel>> channels;
  {
    std::lock_guard lock(channels_mutex());
    for (const auto& weak : open_channels()) {
      if (auto channel = weak.lock()) channels.push_back(std::move(channel));
    }
  }
  for (const auto& channel : channels) channel->close_and_drain(kExitDrainGrace);
}

void register_channel(std::shared_ptr<LogChannel> channel) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(drain_at_exit); });
  std::lock_guard lock(channels_mutex());
  auto& channels = open_channels();
  std::erase_if(channels, [](const auto& weak) { return weak.expired(); });
  channels.push_back(std::move(channel));
}

class LogStoreLayer : public events::Layer {
 public:
  explicit LogStoreLayer(LogStore store) : store_(std::move(store)) {}
  void on_event(const events::Event& event) override { store_.capture(event); }

 private:
  LogStore store_;
};

}  // namespace

const fs::path& LogStore::directory() const {
  return shared_->directory;
}

std::deque<LogEntry> LogStore::recent() const {
  std::deque<LogEntry> out;
  std::lock_guard lock(shared_->ring_mutex());
  shared_->ring.for_each(
      [&out](const PackedEntry& packed) { out.push_back(unpack_entry(packed)); });
  return out;
}

void LogStore::capture(const events::Event& event) const {
  // Each emitting thread packs into its own buffers and copies the entry for the writer before it
  // takes the lock. Under the one lock the copy is swapped into a channel slot and the entry
  // itself into the ring, each handing back the buffers of the entry it replaces, so the lock is
  // held for two swaps, and once the buffers have grown to an event's size a capture allocates
  // nothing.
  thread_local PackedEntry packed;
  thread_local PackedEntry copy;
  pack_event(packed, event, shared_->clock());
  LogChannel& channel = *shared_->channel;
  // A full or closed channel keeps the entry in the ring only.
  const bool offer = channel.may_accept();
  if (offer) copy = packed;
  bool wake = false;
  {
    std::lock_guard lock(channel.mutex());
    if (offer) (void)channel.send_locked(copy, wake);
    shared_->ring.take(packed);
  }
  if (wake) channel.wake_consumer();
  if (packed.text.capacity() > 64 * 1024) packed = PackedEntry();
  if (copy.text.capacity() > 64 * 1024) copy = PackedEntry();
}

void LogStore::close(std::chrono::milliseconds grace) const {
  shared_->channel->close_and_drain(grace);
}

LogStore make_log_store(fs::path directory, Clock clock, std::deque<LogEntry> ring) {
  auto shared = std::make_shared<LogStore::Shared>();
  shared->channel = std::make_shared<LogChannel>(kChannelCapacity);
  PackedEntry packed;
  for (const auto& entry : ring) {
    pack_entry(packed, entry);
    shared->ring.take(packed);
  }
  shared->directory = std::move(directory);
  shared->clock = clock ? std::move(clock) : system_clock();
  register_channel(shared->channel);
  return LogStore(std::move(shared));
}

fs::path log_directory_for(const std::optional<fs::path>& directory, const fs::path& sqlite_path) {
  if (directory) return *directory;
  // A root has no parent: "." stands in for it.
  if (!sqlite_path.has_filename()) return fs::path(".") / "logs";
  return sqlite_path.parent_path() / "logs";
}

Result<LogStore> start_log_store(const LogStoreOptions& options) {
  const fs::path directory = log_directory_for(options.directory, options.sqlite_path);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (!ec && !fs::is_directory(directory, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return Error(ec.message()).context("create log directory {}", directory.string());

  const Clock clock = options.clock ? options.clock : system_clock();
  const std::int64_t today = today_day_number(clock);
  ZOLT_TRY_STATUS(prune_log_files(directory, today, options.retention_days));
  ZOLT_TRY(std::deque<LogEntry> ring, read_log_day(directory, today, LogQuery{}));

  LogStore store = make_log_store(directory, clock, std::move(ring));
  ZOLT_TRY_STATUS(start_log_writer(store, options.retention_days, options.max_file_bytes));
  return store;
}

std::shared_ptr<events::Layer> make_log_store_layer(LogStore store) {
  return std::make_shared<LogStoreLayer>(std::move(store));
}

void install_logging(const LogStore& store) {
  events::ConsoleOptions console;
  console.colour = !events::no_color_requested();
  events::install(events::Filter::from_environment(),
                  {events::make_console_layer(std::move(console)), make_log_store_layer(store)});
}

}  // namespace zolt::log_store
