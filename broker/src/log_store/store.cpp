#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/console_writer.h"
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

// The console and the store as one layer, the pipeline of serve: each event's values are rendered
// and scanned once for both, the clock is read once, and the console's queue shares the channel's
// lock, so that an event takes one contended lock instead of two. Console lines and entries go
// out as the two layers installed one after the other would write them.
class ConsoleAndStoreLayer : public events::Layer {
 public:
  ConsoleAndStoreLayer(events::ConsoleOptions console, LogStore store)
      : store_(std::move(store)), colour_(console.colour) {
    LogChannel& channel = *store_.shared().channel;
    console_ = events::start_console_writer(
        console, std::shared_ptr<std::mutex>(store_.shared().channel, &channel.mutex()));
  }

  void on_event(const events::Event& event) override {
    thread_local std::string arena;
    thread_local std::vector<events::RenderedValue> values;
    thread_local std::string line;
    events::render_fields(event, arena, values);
    const auto now = store_.shared().clock();
    line.clear();
    events::append_console_line(line, event, values, now, colour_);
    bool wake_console = false;
    const bool queued = store_.capture(event, values, now, console_.get(), line, wake_console);
    if (wake_console) console_->wake();
    if (!queued) console_->offer(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);
    if (arena.capacity() > 64 * 1024) std::string().swap(arena);
  }

  void flush() override { console_->flush(std::chrono::seconds(2)); }

 private:
  LogStore store_;
  bool colour_;
  std::shared_ptr<events::ConsoleWriter> console_;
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
  thread_local std::string arena;
  thread_local std::vector<events::RenderedValue> values;
  events::render_fields(event, arena, values);
  bool wake_console = false;
  (void)capture(event, values, shared_->clock(), nullptr, {}, wake_console);
  if (arena.capacity() > 64 * 1024) std::string().swap(arena);
}

bool LogStore::capture(const events::Event& event, std::span<const events::RenderedValue> values,
                       std::chrono::system_clock::time_point now, events::ConsoleWriter* console,
                       std::string_view console_line, bool& wake_console) const {
  // Each emitting thread packs into its own buffers and copies the entry for the writer before it
  // takes the lock. Under the one lock the copy is swapped into a channel slot and the entry
  // itself into the ring, each handing back the buffers of the entry it replaces, so the lock is
  // held for two swaps, and once the buffers have grown to an event's size a capture allocates
  // nothing.
  thread_local PackedEntry packed;
  thread_local PackedEntry copy;
  pack_event(packed, event, values, now);
  LogChannel& channel = *shared_->channel;
  // A full or closed channel keeps the entry in the ring only.
  const bool offer = channel.may_accept();
  if (offer) copy = packed;
  bool wake = false;
  bool done = false;
  {
    std::lock_guard lock(channel.mutex());
    // The line first: the console writes an event before the store takes it in.
    done = console == nullptr || console->offer_locked(console_line, wake_console);
    if (offer) (void)channel.send_locked(copy, wake);
    shared_->ring.take(packed);
  }
  if (wake) channel.wake_consumer();
  if (packed.text.capacity() > 64 * 1024) packed = PackedEntry();
  if (copy.text.capacity() > 64 * 1024) copy = PackedEntry();
  return done;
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

std::shared_ptr<events::Layer> make_console_and_store_layer(events::ConsoleOptions console,
                                                            LogStore store) {
  return std::make_shared<ConsoleAndStoreLayer>(std::move(console), std::move(store));
}

void install_logging(const LogStore& store) {
  events::ConsoleOptions console;
  console.colour = !events::no_color_requested();
  events::install(events::Filter::from_environment(),
                  {make_console_and_store_layer(std::move(console), store)});
}

}  // namespace zolt::log_store
