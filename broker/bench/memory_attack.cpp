// zolt-memory-bench: what a client can make a running broker hold. Each round, one connection
// subscribes `--subscriptions` times to "<prefix>/#" (reading the SubAcks, then no more), a
// second publishes a 1-byte payload to each of "<prefix>/0" … "<prefix>/<topics - 1>", and the
// broker's resident set is read from /proc: at the round's start, its peak during the round, and
// after both clients have left and the subscriber's resume time (`--resume-wait`) has passed.
// Later rounds meet the topics of the earlier ones, so their Subscribes start over existing
// topics. One table row per round on standard output; exit status 1 when a round fails.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/zolt_client.h"

namespace {

using zolt::Error;
using zolt::Json;
using zolt::Result;
using zolt::Status;
using zolt::protocol::RecordType;
using zolt::test::ZoltClient;

// Filled once by main and then passed by const reference, so each round runs with the same
// settings.
struct Options {
  zolt::test::ClientOptions client;
  std::string client_id;
  std::string username;
  std::string password_file;
  int broker_pid = 0;
  std::size_t subscriptions = 20000;
  std::size_t topics = 1000;
  std::size_t rounds = 2;
  // Upper bound on requests awaiting answers. It must be at least 1, because pipeline advances by
  // the smaller of this and what remains.
  std::size_t batch = 200;
  std::string prefix = "cl";
  // Has to outlast the broker's resume time-to-live; otherwise the departed subscriber's state
  // would still be counted in after_rss.
  double resume_wait_seconds = 3;
  double settle_seconds = 5;
};

// Streams to end of file instead of asking for a size first, which matters because /proc files
// report a size of 0.
Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format("read {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// VmRSS or VmHWM of the broker, in bytes.
Result<std::uint64_t> rss_field(int pid, std::string_view field) {
  ZOLT_TRY(std::string status, read_file(fmt::format("/proc/{}/status", pid)));
  // Callers pass the name with its colon, so the match ends right where the value's whitespace
  // begins.
  const auto at = status.find(field);
  if (at == std::string::npos) return Error::format("/proc/{}/status has no {}", pid, field);
  // stoull skips the padding and stops at the unit, and the kernel's kB are units of 1024 bytes:
  // "VmRSS:   2048 kB" gives 2097152.
  return std::stoull(status.substr(at + field.size() + 1)) * 1024;
}

// Starts the peak (VmHWM) over from the current resident set.
Status reset_peak(int pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  // Pushes the write to the kernel now, so that a refusal shows in the stream state tested next
  // rather than being lost in the destructor.
  out.flush();
  if (!out) return Error::format("reset the peak resident set of process {}", pid);
  return {};
}

// User plus system time since the process started; run_round subtracts two samples to get one
// round's share.
Result<double> cpu_seconds(int pid) {
  ZOLT_TRY(std::string stat, read_file(fmt::format("/proc/{}/stat", pid)));
  // The command name sits in parentheses and may itself contain spaces or parentheses, so
  // splitting starts after the last ')'. Skipping two characters lands on field 3, the state.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  // Discards fields 3 to 13, which leaves the stream at utime (14) and stime (15), both in clock
  // ticks.
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Result<std::unique_ptr<ZoltClient>> login(const Options& o, const std::string& password) {
  ZOLT_TRY(auto client, ZoltClient::connect(o.client));
  ZOLT_TRY_STATUS(client->handshake(o.client_id, o.username, password));
  return client;
}

// Sends `count` requests in batches, waiting for each batch's answers of type `answer`.
template <typename Header>
Status pipeline(ZoltClient& client, std::size_t count, std::size_t batch, RecordType type,
                RecordType answer, std::string_view payload, Header header) {
  // With a count of 450 and a batch of 200 this runs batches of 200, 200 and 50. The header
  // callback receives the running index, so request ids don't repeat across batches.
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(batch, count - done);
    for (std::size_t i = 0; i < n; ++i)
      ZOLT_TRY_STATUS(client.queue(type, header(done + i), payload));
    ZOLT_TRY_STATUS(client.flush());
    // Records of other types are read and dropped without being counted. An Error ends the whole
    // run, since the refused request would otherwise leave the loop waiting for an answer.
    for (std::size_t got = 0; got < n;) {
      ZOLT_TRY(auto record, client.receive());
      if (record.record_type == answer) {
        ++got;
      } else if (record.record_type == RecordType::Error) {
        return Error::format("refused: {}", record.header.dump());
      }
    }
    done += n;
  }
  return {};
}

struct Row {
  std::uint64_t bytes_sent = 0;
  std::uint64_t start_rss = 0;
  std::uint64_t peak_rss = 0;
  std::uint64_t after_rss = 0;
  double cpu_seconds = 0;
};

Result<Row> run_round(const Options& o, const std::string& password) {
  const int pid = o.broker_pid;
  Row row;
  ZOLT_TRY(row.start_rss, rss_field(pid, "VmRSS:"));
  // The high-water mark would otherwise carry over an earlier round's peak.
  ZOLT_TRY_STATUS(reset_peak(pid));
  ZOLT_TRY(const double cpu_before, cpu_seconds(pid));

  ZOLT_TRY(auto subscriber, login(o, password));
  const std::string filter = o.prefix + "/#";
  // The filter is the same each time and only the subscription id differs, so every topic
  // published below matches all of them: by default 1,000 publishes against 20,000 subscriptions.
  ZOLT_TRY_STATUS(pipeline(*subscriber, o.subscriptions, o.batch, RecordType::Subscribe,
                           RecordType::SubAck, {},
                           [&](std::size_t i) {
                             return Json{{"requestId", fmt::format("s{}", i)},
                                         {"filter", filter},
                                         {"subscriptionId", fmt::format("id{}", i)}};
                           })
                      .context("subscribe"));
  // From here on the subscriber reads nothing.
  ZOLT_TRY(auto publisher, login(o, password));
  // Returns only once every publish has been acknowledged, so the peak and CPU samples below come
  // after the broker has accepted them all.
  ZOLT_TRY_STATUS(pipeline(*publisher, o.topics, o.batch, RecordType::Publish, RecordType::PubAck,
                           "x",
                           [&](std::size_t i) {
                             return Json{{"requestId", fmt::format("p{}", i)},
                                         {"topic", fmt::format("{}/{}", o.prefix, i)}};
                           })
                      .context("publish"));
  row.bytes_sent = subscriber->bytes_sent() + publisher->bytes_sent();
  ZOLT_TRY(row.peak_rss, rss_field(pid, "VmHWM:"));
  // Sampled before the sleeps, so the cost of disconnecting and purging stays out of the round's
  // figure.
  ZOLT_TRY(const double cpu_after, cpu_seconds(pid));
  row.cpu_seconds = cpu_after - cpu_before;

  subscriber->disconnect();
  publisher->disconnect();
  // Resume entries are purged at the end of a session once they have expired.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.resume_wait_seconds));
  // A short third session whose end triggers that purge; the settle time then lets it finish
  // before the last sample.
  ZOLT_TRY(auto nudge, login(o, password));
  nudge->disconnect();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle_seconds));
  ZOLT_TRY(row.after_rss, rss_field(pid, "VmRSS:"));
  return row;
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"What subscriptions over many topics make a running broker hold."};
  app.add_option("--host", o.client.host)->capture_default_str();
  app.add_option("--port", o.client.port)->required();
  app.add_option("--broker-public-key", o.client.broker_public_key, "pinned AES-only key");
  app.add_option("--broker-pid", o.broker_pid, "the broker's process id")->required();
  app.add_option("--client-id", o.client_id)->required();
  app.add_option("--username", o.username)->required();
  app.add_option("--password-file", o.password_file)->required();
  app.add_option("--subscriptions", o.subscriptions)->capture_default_str();
  app.add_option("--topics", o.topics)->capture_default_str();
  app.add_option("--rounds", o.rounds)->capture_default_str();
  app.add_option("--batch", o.batch, "requests sent before their answers are read")
      ->capture_default_str();
  app.add_option("--prefix", o.prefix, "first topic level")->capture_default_str();
  app.add_option("--resume-wait", o.resume_wait_seconds,
                 "seconds after the clients leave: the broker's resume time-to-live and more")
      ->capture_default_str();
  app.add_option("--settle", o.settle_seconds, "seconds before the after-release sample")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  o.client.timeout = std::chrono::minutes(5);

  auto password = read_file(o.password_file);
  if (!password) {
    fmt::print(stderr, "zolt-memory-bench: {}\n", password.error().joined());
    return 1;
  }
  // Strips only trailing line endings, as editors add them; other whitespace stays part of the
  // password.
  std::string secret = *password;
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();

  fmt::print("{:>5} {:>13} {:>8} {:>12} {:>10} {:>10} {:>11} {:>14} {:>8}\n", "round",
             "subscriptions", "topics", "bytes sent", "start MiB", "peak MiB", "after MiB",
             "held B/B sent", "CPU s");
  for (std::size_t round = 1; round <= o.rounds; ++round) {
    auto row = run_round(o, secret);
    if (!row) {
      fmt::print(stderr, "zolt-memory-bench: round {}: {}\n", round, row.error().joined());
      return 1;
    }
    // The inner min keeps the unsigned subtraction from wrapping: a peak below the start counts as
    // 0. Growing from 100 to 300 MiB on 50 MiB sent gives 4.0.
    const double ratio =
        static_cast<double>(row->peak_rss - std::min(row->peak_rss, row->start_rss)) /
        static_cast<double>(row->bytes_sent);
    fmt::print("{:>5} {:>13} {:>8} {:>12} {:>10} {:>10} {:>11} {:>14.1f} {:>8.1f}\n", round,
               o.subscriptions, o.topics, row->bytes_sent, mib(row->start_rss), mib(row->peak_rss),
               mib(row->after_rss), ratio, row->cpu_seconds);
    // Shows each row as its round ends even when output is piped, since a round sleeps for 8
    // seconds by default.
    std::fflush(stdout);
  }
  return 0;
}
