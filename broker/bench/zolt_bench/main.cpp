// zolt-bench: a ZOLT/1 load generator. One JSON line per run on standard output, a summary and
// progress on standard error. Exit status 0 when every expected delivery arrived exactly once,
// 3 when the check failed, 1 when the run could not be carried out.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <sstream>

#include "common/secure.h"
#include "common/text.h"
#include "zolt_bench/options.h"
#include "zolt_bench/runner.h"
#include "zolt_bench/stalled.h"

namespace {

using namespace zolt::bench;

// Drops line breaks at the end only, so "secret\r\n" gives "secret" while trailing spaces stay
// part of the password. A file that cannot be opened, is empty or holds nothing but line breaks
// gives an error.
zolt::Result<zolt::SecretString> read_password(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zolt::Error::format("read password file {}", path);
  zolt::SecretString password;
  password.str().reserve(4096);
  std::ostringstream text;
  text << in.rdbuf();
  std::string raw = text.str();
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  password.str().append(raw);
  zolt::secure_wipe(raw.data(), raw.size());
  if (password.empty()) return zolt::Error::format("password file {} is empty", path);
  return password;
}

}  // namespace

// Parses the options, settles workload and transport, validates, and only then reads the password,
// so a bad option is reported before the file is opened. After parsing, errors go to standard
// error and return kExitError, which leaves standard output to the JSON line.
int main(int argc, char** argv) {
  BenchOptions o;
  // Kept as text because "stalled" is accepted here but has no Workload value.
  std::string workload = "1to1";
  bool tls = false;
  bool plain = false;
  CLI::App app{"ZOLT/1 load generator: publishes, receives and acknowledges, and checks that every "
               "expected delivery arrived exactly once. Exit status 0 passed, 3 check failed, 1 "
               "error."};
  // The options write straight into o, so its member initializers are the defaults.
  // capture_default_str() copies the value held at this moment into the help text, so defaults
  // must be set before this point.
  app.add_option("--workload", workload,
                 "1to1, fanout, pairs or shared; stalled: broker memory for subscribers that never "
                 "read")
      ->capture_default_str();
  app.add_option("--host", o.host, "broker address")->capture_default_str();
  app.add_option("--port", o.port, "broker TCP port")->capture_default_str();
  app.add_flag("--tls", tls, "TLS 1.3 (the broker must have [tls] enabled)");
  app.add_flag("--plain", plain, "no record sealing (only where the broker allows plain TCP)");
  app.add_option("--broker-public-key", o.broker_public_key,
                 "pinned X25519 public key of the broker (AES-only mode)");
  app.add_option("--tls-ca-file", o.tls_ca_file, "PEM certificate(s) to trust with --tls");
  app.add_flag("--tls-insecure", o.tls_insecure, "accept any certificate with --tls");
  app.add_option("--client-id", o.client_id)->capture_default_str();
  app.add_option("--username", o.username)->capture_default_str();
  app.add_option("--password-file", o.password_file, "file holding the password")->required();
  app.add_option("--payload-bytes", o.payload_bytes, "payload size (256, or 16384)")->capture_default_str();
  app.add_option("--messages", o.messages, "messages per publisher")->capture_default_str();
  app.add_option("--window", o.window, "unacknowledged publishes per publisher")->capture_default_str();
  app.add_option("--rate", o.rate, "messages per second per publisher; 0 = unpaced")->capture_default_str();
  app.add_option("--subscribers", o.subscribers, "subscribers of fanout")->capture_default_str();
  app.add_option("--pairs", o.pairs, "publisher/subscriber pairs of pairs")->capture_default_str();
  app.add_option("--workers", o.workers, "workers of the share group of shared")->capture_default_str();
  app.add_option("--share-group", o.share_group, "share group of shared (needs a shared grant)")
      ->capture_default_str();
  app.add_option("--topic-prefix", o.topic_prefix, "first topic level")->capture_default_str();
  app.add_option("--broker-pid", o.broker_pid, "broker process for CPU and memory figures");
  app.add_option("--idle-timeout", o.idle_timeout_seconds, "seconds without progress that end a run")
      ->capture_default_str();
  app.add_option("--threads", o.threads,
                 "generator threads, each an event loop over many connections; 0 = min(4, cores / 2)")
      ->capture_default_str();
  app.add_option("--progress", o.progress_seconds, "seconds between progress lines; 0 = none")
      ->capture_default_str();
  // Returns from main on a parse error or --help, with the exit code CLI11 chooses.
  CLI11_PARSE(app, argc, argv);

  // The stalled run takes fanout's options (--subscribers) and is checked as fanout is.
  const bool stalled = workload == "stalled";
  auto parsed = parse_workload(stalled ? "fanout" : workload);
  if (!parsed.ok()) {
    fmt::print(stderr, "{}", parsed.error().report());
    return kExitError;
  }
  o.workload = *parsed;
  // Tested before the transport is chosen, because the expression below would let --tls win
  // silently.
  if (tls && plain) {
    fmt::print(stderr, "Error: --tls and --plain exclude each other\n");
    return kExitError;
  }
  o.transport = tls ? Transport::Tls : plain ? Transport::Plain : Transport::AesOnly;
  // Needs o.workload set already, since the count checks depend on it.
  if (auto valid = validate_options(o); !valid.ok()) {
    fmt::print(stderr, "{}", valid.error().report());
    return kExitError;
  }
  // Only a warning: the run goes on without a pinned key.
  if (o.transport == Transport::AesOnly && o.broker_public_key.empty()) {
    fmt::print(stderr, "warning: no --broker-public-key; trusting the key the broker announces\n");
  }
  auto password = read_password(o.password_file);
  if (!password.ok()) {
    fmt::print(stderr, "{}", password.error().report());
    return kExitError;
  }
  // This run has no exactly-once check, so it returns kExitPassed whenever it yields figures.
  if (stalled) {
    auto memory = run_stalled(o, password->str());
    if (!memory.ok()) {
      fmt::print(stderr, "{}",
                 std::move(memory).error().context("run zolt-bench stalled").report());
      return kExitError;
    }
    fmt::print("{}\n", memory->dump());
    return kExitPassed;
  }
  auto run = run_workload(o, password->str());
  // An error here means the run could not be carried out. A run that finished but failed its check
  // is not an error: its report is still printed and the last line returns kExitCheckFailed.
  if (!run.ok()) {
    fmt::print(stderr, "{}", std::move(run).error().context("run zolt-bench {}", workload).report());
    return kExitError;
  }
  fmt::print("{}\n", report_json(*run).dump());
  // Standard output is buffered when redirected; flushing puts the JSON line ahead of the summary
  // when both streams go to the same place.
  std::fflush(stdout);
  fmt::print(stderr, "{}", report_text(*run));
  return run->passed() ? kExitPassed : kExitCheckFailed;
}
