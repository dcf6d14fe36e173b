// The event log store: every event that passes the logging filter is kept in a ring of the last
// 500 entries and handed, without waiting, through a bounded channel (2048 entries) to the
// "zolt-log-writer" thread, which appends it as one NDJSON line to the UTC day file
// "broker-YYYY-MM-DD.ndjson" in the log directory, with a size limit per file and retention by
// day; an entry the writer has just found no room for is not handed over at all. `query_logs`
// reads one day back for the portal (today from the ring, other days from file).
//
// `start_log_store` once at serve start-up, then `install_logging`; `LogStore` copies are cheap
// and share everything. Capture and query may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/event.h"
#include "common/event_console.h"
#include "common/json.h"
#include "log_store/log_day.h"

namespace zolt::log_store {

// One retained event. Member names are those of its JSON forms.
struct LogEntry {
  unsigned __int128 timestampMs = 0;  // milliseconds since the epoch, 0 before 1970
  std::string level;                  // "TRACE" ... "ERROR"
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // byte-wise key order

  bool operator==(const LogEntry&) const = default;

  // The stored line without its line feed: members timestampMs, level, target, message, fields in
  // that order. Fails ("serialize retained log event") only on text that is not valid UTF-8.
  Result<std::string> to_stored_line() const;
  // One stored line back (any member order, extra members ignored); none when it does not read,
  // including a timestampMs beyond 64 bits, which the portal form could not carry.
  static std::optional<LogEntry> from_json(std::string_view line);
  // The portal form (keys sorted); fails when timestampMs exceeds 2^64 - 1.
  Result<Json> to_json() const;
};

// Filters of the portal's log view; an absent member does not filter. Texts compare after ASCII
// lower-casing, by substring.
struct LogQuery {
  std::optional<std::string> level;
  std::optional<std::string> client_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> principal_kind;
  std::optional<std::string> remote_ip;
  std::optional<std::string> request_id;
  std::optional<std::string> username;
  std::optional<std::string> search;  // level, target, message, every field name and value

  bool matches(const LogEntry& entry) const;
};

struct LogStoreOptions {
  std::optional<std::filesystem::path> directory;  // [logging] directory, as written
  std::uint16_t retention_days = 7;                // [logging] retention_days
  std::uint64_t max_file_bytes = 104'857'600;      // [logging] max_file_bytes
  // storage.sqlite_path: without a log directory, the logs go to "logs" beside the database.
  std::filesystem::path sqlite_path = "data/zolt-broker.sqlite3";
  Clock clock;  // the system clock when empty
};

class LogStore {
 public:
  struct Shared;
  explicit LogStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  const std::filesystem::path& directory() const;
  // A copy of the ring, oldest first.
  std::deque<LogEntry> recent() const;
  // Turns one event into an entry, keeps it in the ring and offers it to the writer without
  // waiting; a full channel keeps it in the ring only. Never fails, never blocks on disk.
  void capture(const events::Event& event) const;
  // Stops taking entries for the day files and gives the writer up to `grace` to write what is
  // queued. Later captures reach the ring only. Also runs at process exit.
  void close(std::chrono::milliseconds grace) const;

  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Settles and creates the log directory, prunes expired day files, refills the ring from today's
// file and starts the writer thread. Errors: "create log directory <dir>", the pruning's and the
// day reader's errors, "start persistent log writer".
Result<LogStore> start_log_store(const LogStoreOptions& options);

// The log directory start_log_store uses for these settings.
std::filesystem::path log_directory_for(const std::optional<std::filesystem::path>& directory,
                                        const std::filesystem::path& sqlite_path);

// {"day", "days", "logs", "today"} for one canonical day text. Errors: "read log directory <dir>",
// "invalid log day; use YYYY-MM-DD", "open retained log <path>", "read retained log <path>".
Result<Json> query_logs(const LogStore& store, std::string_view day, const LogQuery& query);

// The layer that captures every event it sees into `store`.
std::shared_ptr<events::Layer> make_log_store_layer(LogStore store);
// One layer that writes every event it sees to the console (make_console_layer) and captures it
// into `store`, as the two layers installed in that order would, for less work per event.
std::shared_ptr<events::Layer> make_console_and_store_layer(events::ConsoleOptions console,
                                                            LogStore store);

// The process-wide pipeline of serve: the filter from ZOLT_LOG ("info" when unset, not UTF-8 or
// unparsable; the empty text passes nothing), the console layer (plain when NO_COLOR is set and
// non-empty), then the store's layer.
void install_logging(const LogStore& store);

}  // namespace zolt::log_store
