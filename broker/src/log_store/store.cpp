#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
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

// Takes in entries packed already, oldest first, under the ring's lock, once for all of them:
// each one's console line (the text of `lines` up to its end in `line_ends`) queued on `console`
// (a writer sharing the lock) before the entry is kept in the ring and offered to the writer.
// Each thread copies the entries for the writer before it takes the lock; under it the copies
// are swapped into channel slots and the entries into the ring, each handing back the buffers of
// the entry it replaces, so once the buffers have grown to an event's size nothing is allocated.
// An entry the writer's posted room rules out is neither copied nor offered: it could not be
// written, and under load a full day file would otherwise cost a copy and a render per entry.
// False when the console refused the lines for want of a writer thread: the caller offers them
// itself. `wake_console`: the caller wakes the console after the call.
bool take_packed(const LogStore& store, std::span<PackedEntry> entries,
                 events::ConsoleWriter* console, std::string_view lines,
                 std::span<const std::size_t> line_ends, bool& wake_console) {
  thread_local std::vector<PackedEntry> copies;
  thread_local std::vector<unsigned char> offered;
  if (copies.size() < entries.size()) copies.resize(entries.size());
  offered.assign(entries.size(), 0);
  LogStore::Shared& shared = store.shared();
  LogChannel& channel = *shared.channel;
  // A full or closed channel keeps the entry in the ring only.
  if (channel.may_accept()) {
    const DayRoom room = channel.room();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (room.rules_out(entries[i])) continue;
      copies[i] = entries[i];
      offered[i] = 1;
    }
  }
  bool wake = false;
  bool queued = true;
  {
    std::lock_guard lock(channel.mutex());
    std::size_t start = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The line first: the console writes an event before the store takes it in.
      if (console != nullptr && queued) {
        bool woken = false;
        queued = console->offer_locked(lines.substr(start, line_ends[i] - start), woken);
        wake_console = wake_console || woken;
        start = line_ends[i];
      }
      bool sent_wake = false;
      if (offered[i] != 0) (void)channel.send_locked(copies[i], sent_wake);
      wake = wake || sent_wake;
      shared.ring.take(entries[i]);
    }
  }
  if (wake) channel.wake_consumer();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text.capacity() > 64 * 1024) entries[i] = PackedEntry();
    if (copies[i].text.capacity() > 64 * 1024) copies[i] = PackedEntry();
  }
  return queued;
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
// lock, so that an event takes one contended lock instead of two; inside an events::EventBatch
// the events of the thread are held and taken in together, under one lock for the batch. Console
// lines and entries are those the two layers installed one after the other would write.
class ConsoleAndStoreLayer : public events::Layer {
 public:
  ConsoleAndStoreLayer(events::ConsoleOptions console, LogStore store)
      : store_(std::move(store)), colour_(console.colour) {
    LogChannel& channel = *store_.shared().channel;
    console_ = events::start_console_writer(
        console, std::shared_ptr<AdaptiveMutex>(store_.shared().channel, &channel.mutex()));
  }

  void on_event(const events::Event& event) override {
    Held& held = held_events();
    // Another layer's held events go first (only tests install two of these).
    if (held.owner != this && held.count != 0) held.owner->take_held();
    held.owner = this;
    thread_local std::string arena;
    thread_local std::vector<events::RenderedValue> values;
    events::render_fields(event, arena, values);
    const auto now = store_.shared().clock();
    events::append_console_line(held.lines, event, values, now, colour_);
    held.ends.push_back(held.lines.size());
    if (held.entries.size() == held.count) held.entries.emplace_back();
    pack_event(held.entries[held.count++], event, values, now);
    if (arena.capacity() > 64 * 1024) std::string().swap(arena);
    if (!events::batching() || held.count == kHeldEvents || held.lines.size() > kHeldBytes) {
      take_held();
    }
  }

  void end_batch() override {
    if (held_events().owner == this) take_held();
  }

  void flush() override { console_->flush(std::chrono::seconds(2)); }

 private:
  // What a batch may hold back before it is taken in all the same.
  static constexpr std::size_t kHeldEvents = 64;
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  // The events this thread holds for the layer `owner`, oldest first.
  struct Held {
    ConsoleAndStoreLayer* owner = nullptr;
    std::size_t count = 0;
    std::string lines;                 // their console lines, one after the other
    std::vector<std::size_t> ends;     // where each line ends in `lines`
    std::vector<PackedEntry> entries;  // the first `count`; the rest keep buffers to reuse
  };
  static Held& held_events() {
    thread_local Held held;
    return held;
  }

  void take_held() {
    Held& held = held_events();
    if (held.count == 0) return;
    bool wake_console = false;
    const bool queued = take_packed(store_, std::span<PackedEntry>(held.entries.data(), held.count),
                                    console_.get(), held.lines, held.ends, wake_console);
    if (wake_console) console_->wake();
    if (!queued) {
      std::size_t start = 0;
      for (const std::size_t end : held.ends) {
        console_->offer(std::string_view(held.lines).substr(start, end - start));
        start = end;
      }
    }
    held.count = 0;
    held.lines.clear();
    held.ends.clear();
    if (held.lines.capacity() > 4 * kHeldBytes) std::string().swap(held.lines);
  }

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
  thread_local PackedEntry packed;
  pack_event(packed, event, shared_->clock());
  bool wake_console = false;
  (void)take_packed(*this, std::span<PackedEntry>(&packed, 1), nullptr, {}, {}, wake_console);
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
