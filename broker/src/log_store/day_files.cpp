#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/text.h"
#include "log_store/store_internal.h"

namespace zolt::log_store {
namespace fs = std::filesystem;
namespace {

Error os_error(int err) {
  return Error(std::system_category().message(err));
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::uint64_t kMsPerDay = 86'400'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

Status prune_log_files(const fs::path& directory, std::int64_t day, std::uint16_t retention_days) {
  const std::int64_t keep = retention_days == 0 ? 0 : retention_days - 1;
  const std::int64_t cutoff = day < std::numeric_limits<std::int64_t>::min() + keep
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : day - keep;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return os_error(ec.value()).context("read log directory {}", directory.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value());
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    const auto text = log_day_from_file_name(name);
    if (!text) continue;
    const auto file_day = parse_log_day(*text);
    if (!file_day || *file_day >= cutoff) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
    if (remove_ec) {
      return os_error(remove_ec.value())
          .context("remove expired retained log {}", it->path().string());
    }
  }
  if (ec) return os_error(ec.value());
  return {};
}

namespace {

// Writes every byte of `text` to `fd`, or fails with the path in the context.
Status write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).context("write retained log {}", path.string());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The length of the file at `path`, or 0 when it cannot be read (no file yet, for instance).
std::uint64_t reported_size(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The size check and the append of a stored line, after its pruning; adds the line feed.
Status append_day_line(const fs::path& directory, std::int64_t day, std::uint64_t max_file_bytes,
                       std::string& line) {
  const fs::path path = directory / log_file_name(day);
  const std::uint64_t size = reported_size(path);
  if (saturating_add(saturating_add(size, line.size()), 1) > max_file_bytes) return {};
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return os_error(errno).context("open retained log {}", path.string());
  // Line and line feed go out in one append, so a crash can cut the last line short but never
  // glue two entries together.
  line += '\n';
  return write_all(fd.get(), line, path);
}

}  // namespace

Status append_log_entry(const fs::path& directory, std::uint16_t retention_days,
                        std::uint64_t max_file_bytes, const LogEntry& entry) {
  const std::int64_t day = day_of_timestamp(entry.timestampMs);
  ZOLT_TRY_STATUS(prune_log_files(directory, day, retention_days));
  ZOLT_TRY(std::string line, entry.to_stored_line());
  return append_day_line(directory, day, max_file_bytes, line);
}

DayRoom append_log_batch(const fs::path& directory, std::uint16_t retention_days,
                         std::uint64_t max_file_bytes, std::span<const PackedEntry> entries,
                         std::string& lines) {
  DayRoom room;
  for (std::size_t consumed = 0; consumed < entries.size();) {
    // The run of entries of one day: one pruning pass, one size reading, one append.
    const std::int64_t day = day_of_timestamp(entries[consumed].timestampMs);
    std::size_t end = consumed + 1;
    while (end < entries.size() && day_of_timestamp(entries[end].timestampMs) == day) ++end;
    const std::span<const PackedEntry> run = entries.subspan(consumed, end - consumed);
    consumed = end;
    room = DayRoom();
    if (!prune_log_files(directory, day, retention_days)) continue;  // the run is lost
    const fs::path path = directory / log_file_name(day);
    // What the file will hold once the lines kept so far are written: each line is tested
    // against it, so a line that would pass the limit is skipped and a later, shorter one of the
    // same day may still fit.
    std::uint64_t size = reported_size(path);
    lines.clear();
    unsigned __int128 newest = 0;
    for (const PackedEntry& entry : run) {
      newest = std::max(newest, entry.timestampMs);
      // Under load a full file turns every entry away: a line whose lower bound cannot fit is
      // skipped before it is rendered.
      if (saturating_add(saturating_add(size, stored_line_bound(entry)), 1) > max_file_bytes) {
        continue;
      }
      const std::size_t start = lines.size();
      append_stored_line(lines, entry);
      const std::uint64_t grown = saturating_add(saturating_add(size, lines.size() - start), 1);
      if (grown > max_file_bytes) {
        lines.resize(start);
        continue;
      }
      // Each line ends with its own line feed in the same append, so a crash can cut the last
      // line short but never glue two entries together.
      lines += '\n';
      size = grown;
    }
    if (!lines.empty()) {
      Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      if (fd.get() < 0 || !write_all(fd.get(), lines, path)) continue;  // the run is lost
    }
    // The newest entry was stamped before the size was read, so the window closes no later than
    // kRoomWindowMs after the reading. It opens as long before the newest entry, so that a clock
    // set back does not stretch it. Timestamps past 64 bits get no window.
    if (newest > std::numeric_limits<std::uint64_t>::max() - kRoomWindowMs) continue;
    const auto newest_ms = static_cast<std::uint64_t>(newest);
    const auto day_start = static_cast<std::uint64_t>(day) * kMsPerDay;
    room.from_ms = std::max(day_start, newest_ms - std::min(newest_ms, kRoomWindowMs));
    room.until_ms = std::min(newest_ms + kRoomWindowMs, saturating_add(day_start, kMsPerDay));
    // A line fits while size + line + 1 <= max_file_bytes, that is while line + 1 <= bytes.
    room.bytes = max_file_bytes > size ? max_file_bytes - size : 0;
  }
  return room;
}

Result<std::deque<LogEntry>> read_log_day(const fs::path& directory, std::int64_t day,
                                          const LogQuery& query) {
  const fs::path path = directory / log_file_name(day);
  std::deque<LogEntry> result;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return result;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno).context("open retained log {}", path.string());

  auto take_line = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      return Error("stream did not contain valid UTF-8")
          .context("read retained log {}", path.string());
    }
    auto entry = LogEntry::from_json(line);
    if (!entry || !query.matches(*entry)) return {};
    if (result.size() == kQueryBound) result.pop_front();
    result.push_back(std::move(*entry));
    return {};
  };

  char buffer[8192];
  std::string pending;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).context("read retained log {}", path.string());
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = chunk.find('\n')) != std::string_view::npos) {
      if (pending.empty()) {
        ZOLT_TRY_STATUS(take_line(chunk.substr(0, newline)));
      } else {
        pending.append(chunk.substr(0, newline));
        ZOLT_TRY_STATUS(take_line(pending));
        pending.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
    pending.append(chunk);
  }
  if (!pending.empty()) ZOLT_TRY_STATUS(take_line(pending));
  return result;
}

}  // namespace zolt::log_store
