// bootstrap and recover-admin on a real data directory, as an operator runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/main_process.h"
#include "support/python.h"

namespace zolt::test {
namespace {

// Splits at "\n" and drops it. A final newline adds no empty line, but blank lines inside are
// kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines, and a "\r" stays on its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // The last piece has no newline after it, and it is kept like any other line.
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

const char* kAlreadyInitialized =
    "ZOLT Broker is already initialized. Existing administrator credentials and portal settings "
    "were preserved.\n";

// Three runs share one directory: a first one, one with everything in place, and one with the
// configuration file gone but the database kept. Each depends on what the run before it left
// behind.
TEST(MainBootstrapE2eTest, FirstRunPrintsTheSummaryAndSecondRunPreservesEverything) {
  TempDir dir;
  // Neither "nested" nor "data" exists yet, so bootstrap has to create the parent as well.
  const std::string data = dir / "nested/data";
  auto first = run_broker({"bootstrap", "--data-dir", data});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto lines = lines_of(first.out);
  ASSERT_EQ(lines.size(), 9u) << first.out;
  EXPECT_EQ(lines[0], "ZOLT Broker bootstrap complete");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Portal: http://0.0.0.0:8080");
  // Only the label is fixed. The address is cut out below and compared with the one in the written
  // file, so the test does not depend on a particular port.
  EXPECT_TRUE(lines[3].starts_with("ZOLT TCP/UDP: ")) << lines[3];
  EXPECT_EQ(lines[4], "Admin client ID: zolt-admin");
  EXPECT_EQ(lines[5], "Admin username: admin");
  EXPECT_TRUE(
      std::regex_match(lines[6], std::regex("Admin password \\(shown once\\): [A-Za-z0-9_-]{32}")))
      << lines[6];
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8],
            "Use the portal to create ZOLT clients, users, allowed services, and permissions.");
  // "ZOLT TCP/UDP: " is 14 characters long, so what remains is the bare address.
  const std::string tcp = lines[3].substr(14);

  // The written file is TOML as another reader sees it, private to its owner.
  const std::string checked = run_python(R"PY(
import os, stat, sys, tomllib
data = sys.stdin.read().strip()
path = os.path.join(data, "zolt.toml")
with open(path, "rb") as f:
    c = tomllib.load(f)
print(c["listener"]["tcp_bind"])
print(c["storage"]["sqlite_path"] == os.path.join(data, "zolt-broker.sqlite3"))
print(c["encryption"]["enabled"], c["tls"]["enabled"], len(c["encryption"]["static_private_key"]))
print(oct(stat.S_IMODE(os.stat(path).st_mode)))
print(oct(stat.S_IMODE(os.stat(os.path.join(data, "zolt-broker.sqlite3")).st_mode)))
)PY",
                                         data + "\n");
  // The third line shows AES on, TLS off and a key of 43 characters, the unpadded base64url length
  // of 32 bytes. Mode 0600 lets only the owner read and write the configuration and the database.
  EXPECT_EQ(checked, tcp + "\nTrue\nTrue False 43\n0o600\n0o600\n");
  const std::string config_before = read_file(data + "/zolt.toml");

  // A different portal address is passed on purpose: an initialized directory must ignore it,
  // report the old 8080 address and leave the file unchanged byte for byte.
  auto second = run_broker({"bootstrap", "--data-dir", data, "--portal-bind", "127.0.0.1:9999"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, std::string(kAlreadyInitialized) +
                            "Portal: http://0.0.0.0:8080\nZOLT TCP/UDP: " + tcp + "\n");
  EXPECT_EQ(read_file(data + "/zolt.toml"), config_before);

  // The configuration lost, the database kept: a new file, the administrator untouched, silence.
  std::filesystem::remove(data + "/zolt.toml");
  auto third = run_broker({"bootstrap", "--data-dir", data});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "");
  EXPECT_TRUE(std::filesystem::exists(data + "/zolt.toml"));
}

// The address has to be checked before anything is written, so that a mistyped option leaves no
// half-made data directory behind.
TEST(MainBootstrapE2eTest, InvalidPortalBindCreatesNothing) {
  TempDir dir;
  const std::string data = dir / "data";
  auto r = run_broker({"bootstrap", "--data-dir", data, "--portal-bind", "not an address"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // cause that follows open.
  EXPECT_EQ(r.err.rfind("Error: invalid portal.bind", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data));
}

// A one-time secret that cannot be written (a full disk, a reader that went away) fails the
// command with the cause, instead of a silent success that lost the only copy.
TEST(MainBootstrapE2eTest, ALostSecretIsAnError) {
  struct Sink {
    const char* name;
    ProcessOptions options;
    const char* cause;
  };
  // On Linux every write to /dev/full fails with ENOSPC, error 28, and writing to a pipe without a
  // reader gives EPIPE, error 32. Exit status 1 in the second case also means that the process was
  // not ended by SIGPIPE.
  const Sink sinks[] = {
      {"/dev/full", {.stdout_path = "/dev/full"}, "No space left on device (os error 28)"},
      {"closed pipe", {.stdout_closed_pipe = true}, "Broken pipe (os error 32)"},
  };
  for (const auto& sink : sinks) {
    // Each sink needs its own directory: in a shared one, the second bootstrap would find an
    // administrator already there and have no password to show.
    TempDir dir;
    const std::string data = dir / "data";
    auto bootstrap = run_broker({"bootstrap", "--data-dir", data}, sink.options);
    EXPECT_EQ(bootstrap.status, 1) << sink.name;
    EXPECT_EQ(bootstrap.err,
              std::string("Error: the administrator was created but its password could not be "
                          "shown; set a new one with `zolt-broker recover-admin --generate`\n\n"
                          "Caused by:\n    0: write standard output\n    1: ") +
                  sink.cause + "\n")
        << sink.name;

    // This works on the directory of the bootstrap that just exited with 1, which is possible
    // because the administrator was stored before the password was printed. The new password is
    // likewise stored first, so the message must say that it has changed.
    auto recover = run_broker({"recover-admin", "--data-dir", data, "--generate"}, sink.options);
    EXPECT_EQ(recover.status, 1) << sink.name;
    EXPECT_EQ(recover.err.rfind("Error: the administrator password was changed but could not be "
                                "shown; run `zolt-broker recover-admin` again\n",
                                0),
              0u)
        << sink.name << ": " << recover.err;
    EXPECT_NE(recover.err.find(sink.cause), std::string::npos) << recover.err;

    auto key = run_broker({"generate-aes-only-private-key"}, sink.options);
    EXPECT_EQ(key.status, 1) << sink.name;
    // A single cause is printed without a number, while the two causes of the bootstrap error
    // above are numbered 0 and 1.
    EXPECT_EQ(key.err,
              std::string("Error: write standard output\n\nCaused by:\n    ") + sink.cause + "\n")
        << sink.name;
  }
}

// Goes through the three sources of a password, generated, standard input and file, on one data
// directory, with the refusals around them. Each success replaces the password set before it.
TEST(MainBootstrapE2eTest, RecoverAdminSetsANewPassword) {
  TempDir dir;
  const std::string data = dir / "data";
  auto missing = run_broker({"recover-admin", "--data-dir", data, "--generate"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: read ZOLT configuration " + data +
                                  "/zolt.toml; run `zolt-broker bootstrap` first",
                              0),
            0u)
      << missing.err;

  ASSERT_EQ(run_broker({"bootstrap", "--data-dir", data}).status, 0);
  const std::string recovered =
      "Administrator password recovered for zolt-admin/admin. All portal sessions were revoked. "
      "Start the broker, then sign in with the new password.\n";

  auto generated = run_broker({"recover-admin", "--data-dir", data, "--generate"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const auto lines = lines_of(generated.out);
  ASSERT_EQ(lines.size(), 2u) << generated.out;
  // lines_of() removed the newline that the expected text ends with, so it is added back.
  EXPECT_EQ(lines[0] + "\n", recovered);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("Generated administrator password \\(shown once\\): [A-Za-z0-9_-]{32}")))
      << lines[1];

  auto from_stdin = run_broker({"recover-admin", "--data-dir", data, "--password-stdin"},
                               {.input = "a long enough password\n"});
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  // A password supplied by the operator is not repeated: the output is the confirmation alone,
  // without the second line that --generate adds.
  EXPECT_EQ(from_stdin.out, recovered);

  write_file(dir / "password.txt", "another long password\r\n");
  auto from_file =
      run_broker({"recover-admin", "--data-dir", data, "--password-file", dir / "password.txt"});
  EXPECT_EQ(from_file.status, 0) << from_file.err;

  // "elevenchars" has 11 characters and its newline would make 12, so the refusal shows that the
  // line ending is not counted.
  auto short_password = run_broker({"recover-admin", "--data-dir", data, "--password-stdin"},
                                   {.input = "elevenchars\n"});
  EXPECT_EQ(short_password.status, 1);
  EXPECT_EQ(short_password.out, "");
  EXPECT_EQ(short_password.err, "Error: password must be at least 12 characters\n");

  auto unknown =
      run_broker({"recover-admin", "--data-dir", data, "--username", "nobody", "--generate"});
  EXPECT_EQ(unknown.status, 1);
  // No generated password may be shown when there was no administrator to give it to.
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: administrator principal not found\n");
}

}  // namespace
}  // namespace zolt::test
