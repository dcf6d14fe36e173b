// What the store's parts share: the handle's state, the day-file operations of the writer and the
// reader, and the writer thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "log_store/channel.h"
#include "log_store/log_store.h"
#include "log_store/packed_entry.h"

namespace zolt::log_store {

inline constexpr std::size_t kRingBound = 500;
inline constexpr std::size_t kChannelCapacity = 2048;
inline constexpr std::size_t kQueryBound = 500;
// How long after the writer read a day file's size, by the entries' own clock, the room it found
// stands for the producers (and how long before, for entries stamped earlier). Between its
// readings the writer's own appends only shrink the room, so within the window producers hold
// back nothing the writer would have written, unless someone else shortened or removed the file
// meanwhile; past it, entries are sent again, and the writer's next reading sees such a change.
inline constexpr std::uint64_t kRoomWindowMs = 100;

struct LogStore::Shared {
  // The last handle gone: the writer writes what is queued and ends.
  ~Shared() {
    if (channel) channel->close();
  }
  std::shared_ptr<LogChannel> channel;
  // The ring's lock is the channel's (leaf: no I/O and no other lock while held), so that a
  // capture offers its entry to the writer and keeps it in the ring under one lock.
  AdaptiveMutex& ring_mutex() const { return channel->mutex(); }
  PackedRing ring{kRingBound};  // guarded by ring_mutex()
  std::filesystem::path directory;
  Clock clock;
};

// A store with an empty ring and an open channel but no writer: start_log_store's parts, and a
// fixture for tests that need the writer stalled.
LogStore make_log_store(std::filesystem::path directory, Clock clock, std::deque<LogEntry> ring);
// Starts "zolt-log-writer" on the store's channel. Error: "start persistent log writer".
Status start_log_writer(const LogStore& store, std::uint16_t retention_days,
                        std::uint64_t max_file_bytes);

// The writer's loop: appends every received entry, discarding failures, until the channel ends.
void run_log_writer(std::shared_ptr<LogChannel> channel, std::filesystem::path directory,
                    std::uint16_t retention_days, std::uint64_t max_file_bytes);
// Prunes, then appends the entry's line and its line feed to its day file in one write, unless
// the file would grow past max_file_bytes (then skipped, still success).
Status append_log_entry(const std::filesystem::path& directory, std::uint16_t retention_days,
                        std::uint64_t max_file_bytes, const LogEntry& entry);
// Appends a batch the writer received, in order: per run of entries of one day one pruning pass,
// one size reading and one append of every line that fits max_file_bytes. A failure loses the
// run it hit, and nothing is reported. Returns the room the last run's day file has left, for
// that day's entries less than kRoomWindowMs from the run's newest; none after a failure.
// `lines` is the caller's reused buffer.
DayRoom append_log_batch(const std::filesystem::path& directory, std::uint16_t retention_days,
                         std::uint64_t max_file_bytes, std::span<const PackedEntry> entries,
                         std::string& lines);
// Removes the day files dated before day - (retention_days - 1); other names are never touched.
Status prune_log_files(const std::filesystem::path& directory, std::int64_t day,
                       std::uint16_t retention_days);
// The last kQueryBound matching entries of one day file, in file order; empty when no file.
Result<std::deque<LogEntry>> read_log_day(const std::filesystem::path& directory, std::int64_t day,
                                          const LogQuery& query);
// Copies of the ring's matching entries, front to back. Requires: shared.ring_mutex() is held.
std::deque<LogEntry> filter_log_ring(const PackedRing& ring, const LogQuery& query);

// Builds the entry of one event: fields rendered and redacted, texts made valid UTF-8.
LogEntry make_log_entry(const events::Event& event, std::chrono::system_clock::time_point now);

}  // namespace zolt::log_store
