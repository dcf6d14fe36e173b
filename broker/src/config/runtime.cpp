// The settings page's read and rewrite of the running broker's `zolt.toml`. The file is found
// beside the database the service opened, never through a path the page sends; the service keeps
// the configuration it started with.
#include <vector>

#include "config/config.h"

namespace zolt::config {
namespace {

Result<std::filesystem::path> data_directory(const std::filesystem::path& sqlite_path) {
  if (sqlite_path.empty() || sqlite_path == sqlite_path.root_path()) {
    return Error("ZOLT database has no parent directory");
  }
  return sqlite_path.parent_path();
}

// A path as the sequence that names the file: '/' and '\' both separate; empty components and
// "." after the first component drop out; a leading separator makes the path absolute. Nothing
// is resolved, so ".." and relative forms stay distinct.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string> names;
  bool operator==(const PathComponents&) const = default;
};

PathComponents components(std::string_view text) {
  PathComponents out;
  out.absolute = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    // Only a path's very first component may be "."; it marks the path as explicitly relative.
    const bool kept_dot = name == "." && start == 0;
    if (!name.empty() && (name != "." || kept_dot)) out.names.emplace_back(name);
    start = end + 1;
  }
  return out;
}

}  // namespace

bool same_database_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

Result<BrokerConfig> lookup_runtime_configuration(const std::filesystem::path& sqlite_path) {
  ZOLT_TRY(auto dir, data_directory(sqlite_path));
  ZOLT_TRY(auto config, BrokerConfig::load(dir));
  return config.redacted();
}

Status save_runtime_configuration(const std::filesystem::path& sqlite_path, BrokerConfig submitted,
                                  std::string_view actor, const RuntimeAuditWriter& write_audit) {
  ZOLT_TRY(auto dir, data_directory(sqlite_path));
  ZOLT_TRY(auto current, BrokerConfig::load(dir));
  if (!same_database_path(submitted.storage.sqlite_path, sqlite_path)) {
    return Error(
        "changing the SQLite data directory requires a broker migration and is not supported "
        "from the portal");
  }
  // The two spellings name the same file, but on this platform a '\' is part of a file name:
  // written as submitted, the file could land beside another path and the next start open
  // another database. The running store's own spelling keeps both where they are.
  submitted.storage.sqlite_path = sqlite_path;
  if (!submitted.encryption.static_private_key) {
    submitted.encryption.static_private_key = std::move(current.encryption.static_private_key);
  }
  if (!submitted.management.static_private_key) {
    submitted.management.static_private_key = std::move(current.management.static_private_key);
  }
  ZOLT_TRY_STATUS(submitted.validate());
  ZOLT_TRY_STATUS(write_config_file(submitted));
  return write_audit(sqlite_path, actor);
}

}  // namespace zolt::config
