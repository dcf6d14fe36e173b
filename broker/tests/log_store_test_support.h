// Fixtures shared by the log store tests: a temporary directory and a settable clock.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_store/log_day.h"

namespace zolt::log_store::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolt-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A clock that reads what the test sets, in milliseconds since the epoch.
class TestClock {
 public:
  explicit TestClock(std::int64_t ms) : ms_(std::make_shared<std::atomic<std::int64_t>>(ms)) {}
  void set(std::int64_t ms) { ms_->store(ms); }
  Clock clock() const {
    return [ms = ms_] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

inline constexpr std::int64_t kDayMs = 86'400'000;
// 2024-03-09 is day 19791.
inline constexpr std::int64_t kDay20240309 = 19791;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zolt::log_store::test
