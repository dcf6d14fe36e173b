#include <csignal>
#include <cstdio>

#include "common/event.h"
#include "main/commands.h"
#include "main/key_commands.h"
#include "main/main.h"
#include "main/runtime.h"

namespace zolt::cli {
namespace {

struct Dispatch {
  Runtime& runtime;

  Status operator()(const Serve& c) const { return run_serve(runtime, c.data_dir); }
  Status operator()(const GenerateAesOnlyPrivateKey&) const {
    return run_generate_aes_only_private_key();
  }
  Status operator()(const GenerateManagementServiceKey& c) const {
    return run_generate_management_service_key(c.private_key_file);
  }
  Status operator()(const ManagementServicePublicKey& c) const {
    return run_management_service_public_key(c.private_key_file);
  }
  Status operator()(const AesOnlyPublicKey& c) const {
    return run_aes_only_public_key(c.private_key, c.private_key_file, c.private_key_stdin);
  }
  Status operator()(const Bootstrap& c) const { return run_bootstrap(c); }
  Status operator()(const RecoverAdmin& c) const { return run_recover_admin(c); }
};

}  // namespace

Status run_main(Runtime& runtime, const Args& args) {
  if (!args.command) return run_serve(runtime, "broker/data");
  return std::visit(Dispatch{runtime}, *args.command);
}

int run_process(int argc, char** argv) {
  // A peer that goes away mid-write must cost only its connection, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto runtime = Runtime::create();
  if (!runtime.ok()) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message().c_str());
    return 101;
  }
  // Help, version and usage errors end here, before any command work; the run time is still
  // wound down in order rather than torn down by exit().
  auto outcome = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    runtime->reset();
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  Status status = run_main(**runtime, std::get<Args>(outcome));
  runtime->reset();
  // Every event line is out before the error, which a reader of both streams sees last.
  events::flush();
  std::fflush(stdout);
  if (!status.ok()) {
    std::fputs(status.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace zolt::cli
