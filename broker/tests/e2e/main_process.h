// Runs the built zolt-broker as an operator would: arguments, environment, standard input and a
// working directory in; exit status, standard output and standard error out. BrokerProcess keeps
// a service running in the background and reads its console as it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolt::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                         // empty: the test's own
  std::string input;                       // written to standard input, which is then closed
  std::map<std::string, std::string> env;  // set on top of the test's environment
  std::vector<std::string> unset_env;
  long max_open_files = 0;  // > 0: soft and hard RLIMIT_NOFILE of the process
  // Standard output: a file opened for writing (for example "/dev/full"), or with
  // `stdout_closed_pipe` a pipe whose reading end is already closed; out is then empty.
  std::string stdout_path;
  bool stdout_closed_pipe = false;
};

ProcessResult run_broker(const std::vector<std::string>& args, const ProcessOptions& options = {});

class BrokerProcess {
 public:
  BrokerProcess(const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  // Reads standard output until it contains `text` or the time runs out; true when found.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void send_signal(int signal_number);
  // Waits for the exit (killing the process after the time-out) and returns what it wrote.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& out() const { return out_; }
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0, read back, released).
std::uint16_t free_port();

// Bootstraps a data directory at `data` and points its listeners at 127.0.0.1:port with the
// portal off, so that a test owns nothing beyond its port. Returns the administrator's password
// (empty when bootstrap failed, with a test failure recorded).
std::string bootstrap_on_loopback(const std::string& data, std::uint16_t port);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace zolt::test
