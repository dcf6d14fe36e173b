// The zolt-broker process: the command line, the `serve` service with its start-up, accept loop
// and shutdown, and the operator commands (`bootstrap`, `recover-admin`, the four key commands).
//
// run_process is the whole of `main`: it builds the run time (status 101 when it cannot), parses
// the command line (help and version: 0, usage errors: 2), runs the command and prints a failed
// command's error report ("Error: ..." with its "Caused by:" chain) on standard error (status 1).
#pragma once

namespace zolt::cli {

int run_process(int argc, char** argv);

}  // namespace zolt::cli
