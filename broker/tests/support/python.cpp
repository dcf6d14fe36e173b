/*
 * Runs child processes through the shell and collects their standard output, feeding them input
 * from a temporary file instead of a second pipe. run_python stores the script in a file of its
 * own, quotes the arguments, hands the line to run_command and turns a non-zero status into a test
 * failure.
 */
#include "support/python.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zolt::test {

std::string run_command(const std::string& command, const std::string& input, int& status) {
  char in_path[] = "/tmp/zolt-test-input-XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) {
    status = -1;
    return "";
  }
  {
    std::ofstream out(in_path, std::ios::binary);
    out << input;
  }
  ::close(fd);
  // The redirection ends the line, so in a pipeline it applies to the last command.
  const std::string line = command + " < " + in_path;
  FILE* pipe = popen(line.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int raw = pclose(pipe);
    // A shell ended by a signal has no exit status and is reported as -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  } else {
    status = -1;
  }
  std::filesystem::remove(in_path);
  return output;
}

std::string run_python(const std::string& script, const std::string& input,
                       const std::vector<std::string>& args) {
  char script_path[] = "/tmp/zolt-test-script-XXXXXX";
  const int fd = mkstemp(script_path);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a script file";
    return "";
  }
  {
    std::ofstream out(script_path, std::ios::binary);
    out << script;
  }
  ::close(fd);
  int status = 0;
  std::string command = std::string("/usr/bin/python3 ") + script_path;
  for (const auto& arg : args) {
    command += " '";
    // A quote inside the argument closes the quoting, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    for (char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  std::string output = run_command(command, input, status);
  std::filesystem::remove(script_path);
  if (status != 0) {
    ADD_FAILURE() << "python3 exited with status " << status;
    return "";
  }
  return output;
}

}  // namespace zolt::test
