// Reading and replacing `zolt.toml`. The file holds private keys, so every file this writes is
// created 0600 from scratch (never through a link left in its place) and a created data
// directory is 0700.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "common/text.h"
#include "config/config.h"

namespace zolt::config {
namespace {

// Compared as unsigned, so that values above the signed range are seen as too large and not as
// negative.
constexpr std::uint64_t kLargestTomlInteger = std::numeric_limits<std::int64_t>::max();

Error os_error(int code) { return Error::format("{} (os error {})", std::strerror(code), code); }

// A path may hold arbitrary bytes; repairing them keeps error messages valid UTF-8.
std::string display(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is reported.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor does not close a number that may by
    // then belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built from errno before `fd` is destroyed, since the close in its destructor
      // may change errno.
      return os_error(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Replaces whatever sits at `path` (a stale file or a planted link) with a new private file.
Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  // Unlinking removes a link itself, not its target. A missing file is the normal case on a first
  // save.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  // O_EXCL and O_NOFOLLOW: if something raced a link into place, fail rather than follow it.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the caller's rename, so that `zolt.toml` is not pointed at contents that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return {};
}

// Works from the outermost part inwards: for `a/b` it makes `a`, then `a/b`. Directories that
// already exist keep their mode.
Status create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    // Saved before `stat`, which may overwrite errno.
    const int code = errno;
    struct stat st {};
    // `stat` follows links, so a link to a directory is accepted as one. Anything else already in
    // place is reported as ENOTDIR, which tells the user more than "File exists".
    if (code == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return os_error(code == EEXIST ? ENOTDIR : code);
  }
  return {};
}

// A TOML integer is signed 64-bit: a larger value would be written but never read back.
Status check_integers(const BrokerConfig& c) {
  // Lists the 64-bit and size fields by hand, so a new one must be added here too.
  // `logging.retention_days` is left out because 16 bits always fit.
  const std::pair<std::string_view, std::uint64_t> values[] = {
      {"limits.max_connections", c.limits.max_connections},
      {"limits.max_header_bytes", c.limits.max_header_bytes},
      {"limits.max_payload_bytes", c.limits.max_payload_bytes},
      {"limits.max_outbound_queue_bytes", c.limits.max_outbound_queue_bytes},
      {"limits.idle_timeout_seconds", c.limits.idle_timeout_seconds},
      {"limits.subscriber_resume_ttl_seconds", c.limits.subscriber_resume_ttl_seconds},
      {"topic_defaults.max_bytes", c.topic_defaults.max_bytes},
      {"topic_defaults.max_messages", c.topic_defaults.max_messages},
      {"topic_defaults.max_age_seconds", c.topic_defaults.max_age_seconds},
      {"storage.auth_cache_seconds", c.storage.auth_cache_seconds},
      {"storage.auth_cache_entries", c.storage.auth_cache_entries},
      {"logging.max_file_bytes", c.logging.max_file_bytes},
      {"management.max_request_bytes", c.management.max_request_bytes},
      {"management.authentication_timeout_seconds", c.management.authentication_timeout_seconds},
      {"management.request_timeout_seconds", c.management.request_timeout_seconds},
  };
  for (const auto& [key, value] : values) {
    if (value > kLargestTomlInteger) {
      return Error::format("{} must be at most {} to be stored in zolt.toml", key,
                           kLargestTomlInteger);
    }
  }
  return {};
}

// Two saves at once would share `zolt.toml.tmp`.
std::mutex& writer_mutex() {
  // Guards against other threads of this process only; a second process does not see this lock.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<BrokerConfig> BrokerConfig::load(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kConfigFileName;
  const auto read_context = [&] {
    return fmt::format("read ZOLT configuration {}; run `zolt-broker bootstrap` first",
                       display(path));
  };
  auto text = read_file(path);
  if (!text.ok()) return std::move(text).error().context(read_context());
  // Checked before parsing and reported in the same context as a failed read, so a file with
  // broken encoding does not surface as a TOML error.
  if (!is_valid_utf8(*text)) {
    return Error("stream did not contain valid UTF-8").context(read_context());
  }
  auto config = parse_config_toml(*text);
  if (!config.ok()) return std::move(config).error().context("parse ZOLT TOML configuration");
  ZOLT_TRY_STATUS(config->validate());
  return config;
}

Status write_config_file(const BrokerConfig& config) {
  const auto& db = config.storage.sqlite_path;
  // An empty path or a bare root names no database file. A plain file name passes: its parent is
  // empty, and the files then go to the working directory.
  if (db.empty() || db == db.root_path()) return Error("ZOLT data directory is missing");
  // This check and the rendering come before the lock and the first file operation, so a refused
  // configuration leaves the disk as it was.
  ZOLT_TRY_STATUS(check_integers(config));
  const std::filesystem::path dir = db.parent_path();
  const std::string text = render_config_toml(config);

  const std::lock_guard lock(writer_mutex());
  if (!dir.empty()) {
    ZOLT_TRY_STATUS(create_private_directories(dir).context("create ZOLT data directory {}",
                                                            display(dir)));
  }
  const std::filesystem::path path = dir / kConfigFileName;
  const std::filesystem::path tmp = dir / "zolt.toml.tmp";
  const std::filesystem::path bak = dir / "zolt.toml.bak";
  // The new text is complete on disk before the current file is touched; a failure here or in the
  // backup leaves `zolt.toml` in place.
  ZOLT_TRY_STATUS(write_private_file(tmp, text).context("write {}", display(tmp)));
  struct stat st {};
  // When there is no current file, as on a first save, the backup is skipped.
  if (::stat(path.c_str(), &st) == 0) {
    auto old = read_file(path);
    // The backup goes through `write_private_file` as well, since the old text may hold private
    // keys and needs mode 0600.
    Status copied = old.ok() ? write_private_file(bak, *old) : Status(std::move(old).error());
    ZOLT_TRY_STATUS(std::move(copied).context("backup {}", display(path)));
  }
  // Both names are in one directory, so the rename swaps the file in a single step: a reader opens
  // either the old text or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return os_error(errno).context("replace {}", display(path));
  }
  return {};
}

}  // namespace zolt::config
