// Runs the distribution's python3 (never another one first on the PATH) for checks against
// implementations we did not write.
#pragma once

#include <string>
#include <vector>

namespace zolt::test {

// Runs `script` with `input` on standard input; returns standard output. Fails the test (and
// returns "") when the interpreter exits non-zero.
// `args` become sys.argv[1:] (each passed as one word).
std::string run_python(const std::string& script, const std::string& input = "",
                       const std::vector<std::string>& args = {});
// Runs a shell command line; returns standard output and sets `status` to the exit status.
std::string run_command(const std::string& command, const std::string& input, int& status);

}  // namespace zolt::test
