#include "e2e/main_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/python.h"
#include "support/sockets.h"

namespace zolt::test {
namespace {

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

struct Spawned {
  int pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

Spawned spawn(const std::vector<std::string>& args, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (options.stdout_closed_pipe) ::close(std::exchange(out[0], -1));
  const int pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!options.stdout_path.empty()) {
      const int fd = ::open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(124);
    }
    ::dup2(err[1], 2);
    ::setpgid(0, 0);  // signals sent to the test's group must not reach the broker by accident
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.max_open_files > 0) {
      const rlimit limit{static_cast<rlim_t>(options.max_open_files),
                         static_cast<rlim_t>(options.max_open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    std::string binary = ZOLT_BINARY_PATH;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!options.stdout_path.empty()) ::close(std::exchange(out[0], -1));
  return {pid, in[1], out[0], err[0]};
}

void write_input(int fd, const std::string& input) {
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;  // the process may not read its input at all
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

ProcessResult run_broker(const std::vector<std::string>& args, const ProcessOptions& options) {
  BrokerProcess process(args, options);
  return process.wait(std::chrono::seconds(60));
}

BrokerProcess::BrokerProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Spawned s = spawn(args, options);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
  write_input(s.in_fd, options.input);
}

BrokerProcess::~BrokerProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void BrokerProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool BrokerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (out_fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    pump(50);
  }
  return true;
}

void BrokerProcess::send_signal(int signal_number) {
  ::kill(pid_, signal_number);
}

ProcessResult BrokerProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(20);
    } else {
      ::usleep(20000);
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decode_status(raw);
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      status_ = -1;
    }
  }
  // Whatever is still in the pipes; a writer that outlived the process would keep them open, so
  // stop after a short while.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_deadline)
    pump(20);
  return {*status_, out_, err_};
}

TempDir::TempDir() {
  char pattern[] = "/tmp/zolt-main-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::uint16_t free_port() {
  return free_loopback_port();
}

std::string bootstrap_on_loopback(const std::string& data, std::uint16_t port) {
  auto bootstrapped = run_broker({"bootstrap", "--data-dir", data});
  std::smatch m;
  if (bootstrapped.status != 0 ||
      !std::regex_search(bootstrapped.out, m,
                         std::regex("Admin password \\(shown once\\): (\\S+)"))) {
    ADD_FAILURE() << "bootstrap: " << bootstrapped.err;
    return "";
  }
  run_python(R"PY(
import re, sys
path, port = sys.stdin.read().split()
text = open(path).read()
text = re.sub(r'(?m)^(tcp_bind|udp_bind) = ".*"$', r'\1 = "127.0.0.1:%s"' % port, text)
head, sep, tail = text.partition("\n[portal]\n")
tail = re.sub(r'(?m)^enabled = true$', 'enabled = false', tail, count=1)
open(path, "w").write(head + sep + tail)
)PY",
             data + "/zolt.toml " + std::to_string(port));
  return m[1];
}

}  // namespace zolt::test
