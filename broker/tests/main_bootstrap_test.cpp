// A bootstrap killed part-way is finished by the next one: each run happens in a child process
// that the fault hook ends with _exit at a chosen step, as a kill would (no destructor, no
// rollback but SQLite's own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "auth/auth.h"
#include "main/commands.h"

namespace zolt::cli {
namespace {

struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs `body` in a child whose standard output goes to a file; its exit status and output.
ChildResult run_in_child(const std::function<int()>& body, const std::filesystem::path& out_file) {
  std::fflush(stdout);  // the child must not repeat what the test printed so far
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::_exit(body());
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  std::ifstream in(out_file);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

ChildResult bootstrap(const std::filesystem::path& data_dir, const std::string& stop_at = "") {
  Bootstrap command;
  command.data_dir = data_dir;
  command.bootstrap_client_id = "zolt-admin";
  command.bootstrap_username = "admin";
  return run_in_child(
      [&] {
        Status s = run_bootstrap(command, [&](std::string_view step) {
          if (step == stop_at) ::_exit(9);
        });
        return s.ok() ? 0 : 1;
      },
      data_dir.parent_path() / "out.txt");
}

class MainBootstrapTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zolt-bootstrap-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
  std::filesystem::path data_;
};

TEST_P(MainBootstrapTest, AStoppedBootstrapIsFinishedByTheNextOne) {
  ASSERT_EQ(bootstrap(data_, GetParam()).status, 9);

  auto second = bootstrap(data_);
  ASSERT_EQ(second.status, 0) << second.out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(second.out, m, std::regex("Admin password \\(shown once\\): (\\S{32})\n")))
      << second.out;
  EXPECT_EQ(second.out.rfind("ZOLT Broker bootstrap complete\n", 0), 0u) << second.out;

  // The administrator exists with the printed password and both of its rights.
  auto principal = auth::authenticate_principal(data_ / "zolt-broker.sqlite3", "zolt-admin",
                                                "admin", m[1].str());
  ASSERT_TRUE(principal.ok()) << principal.error().joined();
  ASSERT_NE(principal.value(), nullptr);
  EXPECT_EQ(principal.value()->principal_kind, "administrator");
  EXPECT_EQ(principal.value()->publish_filters, std::vector<std::string>{"#"});
  EXPECT_EQ(principal.value()->subscribe_filters, std::vector<std::string>{"#"});
  ASSERT_EQ(principal.value()->delivery_grants.size(), 1u);
  EXPECT_EQ(principal.value()->delivery_grants[0].delivery_mode, "broadcast");

  // And from then on the directory counts as initialized.
  auto third = bootstrap(data_);
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(third.out.rfind("ZOLT Broker is already initialized.", 0), 0u) << third.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, MainBootstrapTest,
                         testing::Values("schema", "configuration written",
                                         "administrator inserted"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Stopped after the commit, only the one-time password is lost; the administrator and its rights
// are complete, so the next run reports the directory initialized (recover-admin sets a new one).
TEST_F(MainBootstrapTest, StoppedAfterTheCommitCountsAsInitialized) {
  ASSERT_EQ(bootstrap(data_, "administrator committed").status, 9);
  auto second = bootstrap(data_);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out.rfind("ZOLT Broker is already initialized.", 0), 0u) << second.out;
}

}  // namespace
}  // namespace zolt::cli
