// The service run from a bootstrapped data directory on 127.0.0.1, as an operator runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "e2e/main_process.h"
#include "support/python.h"
#include "support/sockets.h"
#include "support/zolt_client.h"

namespace zolt::test {
namespace {

bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class MainServeE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    port_ = free_loopback_port();
    password_ = bootstrap_on_loopback(data_, port_);
    ASSERT_FALSE(password_.empty());
  }

  ProcessOptions env(std::map<std::string, std::string> extra = {}) const {
    ProcessOptions options;
    options.env = std::move(extra);
    options.env.emplace("NO_COLOR", "1");
    if (!options.env.count("ZOLT_LOG")) options.unset_env.push_back("ZOLT_LOG");
    return options;
  }

  // What openssl derives from the configured AES-only private key.
  std::string pinned_key_from_config() const {
    std::string key = run_python(R"PY(
import base64, subprocess, sys, tomllib
c = tomllib.load(open(sys.stdin.read().strip(), "rb"))
raw = base64.urlsafe_b64decode(c["encryption"]["static_private_key"] + "=")
der = bytes.fromhex("302e020100300506032b656e04220420") + raw
out = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                     input=der, capture_output=True, check=True).stdout
print(base64.urlsafe_b64encode(out[-32:]).decode().rstrip("="))
)PY",
                                 data_ + "/zolt.toml\n");
    if (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  }

  TempDir dir_;
  std::string data_;
  std::string password_;
  std::uint16_t port_ = 0;
};

TEST_F(MainServeE2eTest, StartsInOrderRefusesASecondOwnerAndStopsOnSigint) {
  BrokerProcess serve({"serve", "--data-dir", data_}, env());
  ASSERT_TRUE(serve.wait_for_output("ZOLT_AES_ONLY_PUBLIC_KEY=")) << serve.out();
  ASSERT_TRUE(serve.wait_for_output("\n"));
  const std::string tcp = "127.0.0.1:" + std::to_string(port_);
  const std::string out = serve.out();
  const std::size_t started = out.find("ZOLT broker started tcp=" + tcp + " udp=" + tcp +
                                       " tls=false encryption=true insecure_tcp_udp=false");
  const std::size_t pinned = out.find("Copy this pinned broker public key into the Vantry .env");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(pinned, std::string::npos) << out;
  EXPECT_LT(started, pinned);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "NO_COLOR gives plain lines";

  // The pinned key is what openssl derives from the configured private key.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("ZOLT_AES_ONLY_PUBLIC_KEY=([A-Za-z0-9_-]{43})")));
  const std::string pinned_key = m[1];
  EXPECT_EQ(pinned_key_from_config(), pinned_key);

  // A client of the served broker: AES-only keys against the pinned key, the bootstrapped
  // administrator, a ping.
  {
    ClientOptions options;
    options.port = port_;
    options.broker_public_key = pinned_key;
    auto client = ZoltClient::connect(options);
    ASSERT_TRUE(client.ok()) << client.error().joined();
    auto auth = (*client)->handshake("zolt-admin", "admin", password_);
    ASSERT_TRUE(auth.ok()) << auth.error().joined();
    EXPECT_TRUE((*client)->keys_installed());
    auto pong = (*client)->ping();
    EXPECT_TRUE(pong.ok()) << pong.error().joined();
  }

  // While it runs, the database has one owner.
  auto second = run_broker({"serve", "--data-dir", data_}, env());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: ZOLT Broker owns"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("ZOLT broker started"), std::string::npos) << second.out;
  auto recover = run_broker({"recover-admin", "--data-dir", data_, "--generate"});
  EXPECT_EQ(recover.status, 1);
  EXPECT_EQ(
      recover.err.rfind("Error: cannot recover an administrator password while the broker "
                        "is running; stop the broker service first\n\nCaused by:\n    0: ZOLT "
                        "Broker owns",
                        0),
      0u)
      << recover.err;
  EXPECT_EQ(recover.out, "");

  serve.send_signal(SIGINT);
  auto stopped = serve.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const std::size_t received = stopped.out.find("shutdown signal received");
  const std::size_t end = stopped.out.find("ZOLT broker stopped");
  ASSERT_NE(received, std::string::npos) << stopped.out;
  ASSERT_NE(end, std::string::npos) << stopped.out;
  EXPECT_LT(received, end);

  // The lock went with the process.
  auto after = run_broker({"recover-admin", "--data-dir", data_, "--generate"});
  EXPECT_EQ(after.status, 0) << after.err;
}

TEST_F(MainServeE2eTest, SigtermStopsInOrderToo) {
  BrokerProcess serve({"serve", "--data-dir", data_}, env());
  ASSERT_TRUE(serve.wait_for_output("ZOLT broker started")) << serve.out();
  serve.send_signal(SIGTERM);
  auto stopped = serve.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("ZOLT broker stopped"), std::string::npos) << stopped.out;
}

// Standard output is a pipe that nobody reads: the console falls behind, and the broker goes on
// answering every record; once the pipe is read, the console says how many lines it dropped and
// still ends with the last line before the exit.
TEST_F(MainServeE2eTest, AConsoleNobodyReadsCostsLinesNotService) {
  const std::string fifo = dir_ / "console";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int console = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(console, 0);
  ProcessOptions options = env();
  options.stdout_path = fifo;
  BrokerProcess serve({"serve", "--data-dir", data_}, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!can_connect(port_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(can_connect(port_));

  ClientOptions client_options;
  client_options.port = port_;
  client_options.broker_public_key = pinned_key_from_config();
  auto client = ZoltClient::connect(client_options);
  ASSERT_TRUE(client.ok()) << client.error().joined();
  ASSERT_TRUE((*client)->handshake("zolt-admin", "admin", password_).ok());
  // Two console lines of some 300 bytes per ping: several times the pipe and the queue.
  for (int i = 0; i < 6000; ++i) {
    auto pong = (*client)->ping();
    ASSERT_TRUE(pong.ok()) << "ping " << i << ": " << pong.error().joined();
  }
  (*client).reset();

  std::string out;
  auto drain = [&](int timeout_ms) {
    pollfd p{console, POLLIN, 0};
    char buf[65536];
    while (::poll(&p, 1, timeout_ms) > 0) {
      const ssize_t n = ::read(console, buf, sizeof buf);
      if (n <= 0) return;  // the broker's end closed
      out.append(buf, static_cast<std::size_t>(n));
    }
  };
  drain(500);
  serve.send_signal(SIGINT);
  drain(20000);
  ::close(console);
  auto stopped = serve.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(" WARN zolt_broker: ZOLT console lines dropped dropped=([0-9]+)\n")))
      << out.substr(0, 2000);
  EXPECT_GT(std::stoul(m[1]), 0u);
  const std::size_t last = out.rfind('\n', out.size() - 2);
  EXPECT_NE(out.find("ZOLT broker stopped", last == std::string::npos ? 0 : last),
            std::string::npos)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

TEST_F(MainServeE2eTest, LogFilterAtWarnOrEmptyKeepsTheConsoleSilent) {
  for (const std::string filter : {"warn", ""}) {
    BrokerProcess serve({"serve", "--data-dir", data_}, env({{"ZOLT_LOG", filter}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!can_connect(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(can_connect(port_)) << "filter '" << filter << "'";
    serve.send_signal(SIGINT);
    auto stopped = serve.wait();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "") << "filter '" << filter << "'";
  }
}

TEST_F(MainServeE2eTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheService) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe; with no descriptor left it reports every
  // polymorphic call as invalid, so the sanitized service cannot run out of descriptors.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  auto options = env();
  // Each worker holds three descriptors of its event loop from the start; the rest of the 64 are
  // the service's own and a few clients'.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  options.max_open_files = 64 + 3 * CPU_COUNT(&allowed);
  BrokerProcess serve({"serve", "--data-dir", data_}, options);
  ASSERT_TRUE(serve.wait_for_output("ZOLT broker started")) << serve.out();
  std::vector<int> clients;
  for (int i = 0; i < 120; ++i) {
    const int fd = connect_loopback(port_);
    if (fd >= 0) clients.push_back(fd);
  }
  EXPECT_TRUE(serve.wait_for_output("ZOLT TCP accept failed; retrying"));
  EXPECT_NE(serve.out().find("Too many open files"), std::string::npos) << serve.out();
  for (int fd : clients) ::close(fd);

  // Once descriptors are back, the service accepts and serves again.
  std::smatch m;
  const std::string out = serve.out();
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("ZOLT_AES_ONLY_PUBLIC_KEY=([A-Za-z0-9_-]{43})")));
  ClientOptions client_options;
  client_options.port = port_;
  client_options.broker_public_key = m[1];
  client_options.timeout = Millis(20000);
  auto client = ZoltClient::connect(client_options);
  ASSERT_TRUE(client.ok()) << client.error().joined();
  auto auth = (*client)->handshake("zolt-admin", "admin", password_);
  ASSERT_TRUE(auth.ok()) << auth.error().joined();
  EXPECT_TRUE((*client)->ping().ok());
  (*client)->disconnect();

  serve.send_signal(SIGINT);
  auto stopped = serve.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("ZOLT broker stopped"), std::string::npos);
}

// One ZOLT/1 record with a literal header text (magic "ZQ" on TCP, "ZU" on UDP), unsealed.
std::string raw_record(const char* magic, std::uint8_t type, const std::string& header) {
  std::string out(magic);
  out += '\x01';
  out += static_cast<char>(type);
  out += '\x00';
  out += static_cast<char>(header.size() >> 8);
  out += static_cast<char>(header.size() & 0xFF);
  out += std::string(4, '\0');
  return out + header;
}

// A malformed Auth header quotes the password in the JSON reader's own error text; no line of
// the console or of the day files may carry it, on TCP (a WARN) or on UDP (a DEBUG drop).
TEST_F(MainServeE2eTest, MalformedHeadersNeverPutTheirBytesInTheLogs) {
  BrokerProcess serve({"serve", "--data-dir", data_}, env({{"ZOLT_LOG", "debug"}}));
  ASSERT_TRUE(serve.wait_for_output("ZOLT broker started")) << serve.out();
  const std::string pw = "Tr0ub4dor-zq-e2e-secret";
  const std::string auth =
      R"({"clientId":"zolt-admin","username":"admin","udpAssociationToken":"t","password":")" + pw;
  const std::string headers[] = {auth + "\"}" + pw, auth + "\t\"}", auth + "\xff\"}", auth,
                                 auth + "\\q\"}"};
  for (const auto& header : headers) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    const std::string record = raw_record("ZQ", 3, header);
    ASSERT_EQ(::send(fd, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    char byte;
    ::recv(fd, &byte, 1, 0);  // the broker closes the connection
    ::close(fd);

    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const std::string datagram = raw_record("ZU", 24, header);
    ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
    ::close(udp);
  }
  auto count = [&](const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  const std::size_t variants = std::size(headers);
  for (int i = 0; i < 200 && (count(serve.out(), "ZOLT TCP session ended with error") < variants ||
                              count(serve.out(), "dropped ZOLT UDP datagram") < variants);
       ++i)
    serve.wait_for_output("\x01", std::chrono::milliseconds(50));
  serve.send_signal(SIGINT);
  auto stopped = serve.wait();
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(count(stopped.out, "ZOLT TCP session ended with error"), variants) << stopped.out;
  EXPECT_EQ(count(stopped.out, "dropped ZOLT UDP datagram"), variants) << stopped.out;
  EXPECT_EQ(count(stopped.out, "invalid ZOLT JSON header: parse error at byte "), 2 * variants)
      << stopped.out;

  std::string day_files;
  for (const auto& entry : std::filesystem::directory_iterator(data_ + "/logs"))
    day_files += read_file(entry.path());
  EXPECT_EQ(count(day_files, "invalid ZOLT JSON header: parse error at byte "), 2 * variants)
      << day_files;
  for (const std::string& part : {pw, pw.substr(0, 8), pw.substr(pw.size() - 8)}) {
    EXPECT_EQ(stopped.out.find(part), std::string::npos) << stopped.out;
    EXPECT_EQ(stopped.err.find(part), std::string::npos) << stopped.err;
    EXPECT_EQ(day_files.find(part), std::string::npos) << day_files;
  }
}

TEST_F(MainServeE2eTest, StartUpFailuresReportTheirContext) {
  TempDir empty;
  auto missing = run_broker({"serve", "--data-dir", empty.path()}, env());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("Error: read ZOLT configuration " + empty.path() +
                                  "/zolt.toml; run `zolt-broker bootstrap` first\n",
                              0),
            0u)
      << missing.err;

  // The port taken by another listener: the bind fails after the lock and schema steps.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto busy = run_broker({"serve", "--data-dir", data_}, env());
  ::close(fd);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(
      busy.err.rfind("Error: bind TCP ZOLT listener\n\nCaused by:\n    Address already in use", 0),
      0u)
      << busy.err;
  EXPECT_EQ(busy.out.find("ZOLT broker started"), std::string::npos);
}

}  // namespace
}  // namespace zolt::test
