// The console layer's writer thread, through real descriptors: a file written by many threads,
// a pipe that nobody reads, and a process that exits with lines still queued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/event_console.h"

namespace zolt::events {
namespace {

ConsoleOptions plain_options(int fd) {
  ConsoleOptions options;
  options.colour = false;
  options.fd = fd;
  options.clock = [] { return std::chrono::system_clock::time_point(); };
  return options;
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its line feed";
  return lines;
}

constexpr std::string_view kPrefix = "1970-01-01T00:00:00.000000Z  INFO zolt_broker: ";
const std::regex kNumbered(
    "1970-01-01T00:00:00\\.000000Z  INFO zolt_broker: line thread=(\\d+) "
    "i=(\\d+) pad=x{40}");
const std::regex kDropped(
    "1970-01-01T00:00:00\\.000000Z  WARN zolt_broker: ZOLT console lines dropped dropped=(\\d+)");

void emit_numbered(int thread, int count) {
  const std::string pad(40, 'x');
  for (int i = 0; i < count; ++i) {
    ZOLT_INFO("zolt_broker", "line", {"thread", thread}, {"i", i}, {"pad", pad});
  }
}

TEST(ConsoleWriter, ManyThreadsGiveWholeLinesInEachThreadsOrder) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // Room for every line: a writer thread that a loaded machine keeps off its core must not make
  // this test about drops.
  ConsoleOptions options = plain_options(fileno(file));
  options.queue_bytes = 64 << 20;
  install(Filter::at_level(Level::kInfo), {make_console_layer(options)});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(emit_numbered, t, kLines);
  for (auto& t : threads) t.join();
  uninstall();

  const auto lines = lines_of(read_all(fileno(file)));
  std::fclose(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kNumbered)) << line;
    const int thread = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[thread]++) << line;
  }
}

// The writer is stuck on a full pipe: emitting goes on, lines are dropped, and once the pipe is
// read every gap is reported where it is, by a line that counts exactly what is missing.
TEST(ConsoleWriter, ABlockedConsoleDropsLinesAndReportsThemOnceDrained) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kLines = 5000;  // about 450 KB: far beyond the pipe and the queue
  ConsoleOptions options = plain_options(fds[1]);
  options.queue_bytes = 16 * 1024;
  install(Filter::at_level(Level::kInfo), {make_console_layer(options)});
  emit_numbered(0, kLines);  // would never return if an emitter waited for the console

  std::string out;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  uninstall();  // drains the queue, reporting the last gap
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int expected = 0;
  int lines = 0;
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> gap;
  for (const auto& line : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(line, m, kDropped)) {
      ASSERT_FALSE(gap) << "two reports for one gap";
      gap = std::stoull(m[1]);
      ASSERT_GT(*gap, 0u);
      dropped += *gap;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, kNumbered)) << line;
    const int i = std::stoi(m[2]);
    EXPECT_EQ(i, expected + static_cast<int>(gap.value_or(0))) << line;
    expected = i + 1;
    gap.reset();
    ++lines;
  }
  EXPECT_EQ(expected + static_cast<int>(gap.value_or(0)), kLines) << "the last gap is reported";
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(lines, 0);
  EXPECT_EQ(lines + dropped, static_cast<std::uint64_t>(kLines));
}

// Lines still queued when the process exits reach the console.
TEST(ConsoleWriter, QueuedLinesAreWrittenAtExit) {
  // The child re-runs this test from the start in a fresh process; it finds the parent's file
  // through the environment.
  std::optional<std::string> owned;
  const char* inherited = std::getenv("ZOLT_TEST_CONSOLE_EXIT_FILE");
  if (inherited == nullptr) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolt-console-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    owned = pattern;
    setenv("ZOLT_TEST_CONSOLE_EXIT_FILE", owned->c_str(), 1);
  }
  const std::string path = inherited != nullptr ? inherited : *owned;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) std::_Exit(3);
        install(Filter::at_level(Level::kInfo), {make_console_layer(plain_options(fd))});
        emit_numbered(0, 3000);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("ZOLT_TEST_CONSOLE_EXIT_FILE");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto lines = lines_of(read_all(fd));
  ::close(fd);
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_TRUE(lines.back().starts_with(kPrefix));
  EXPECT_NE(lines.back().find(" i=2999 "), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace zolt::events
