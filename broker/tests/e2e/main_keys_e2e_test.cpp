// The key commands run as an operator would, checked against the openssl command and Python's
// cryptography package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "e2e/main_process.h"
#include "support/python.h"

namespace zolt::test {
namespace {

const std::regex kKeyLine("^[A-Za-z0-9_-]{43}\n$");

std::string openssl_x25519_public(const std::string& private_b64url) {
  return run_python(R"PY(
import base64, subprocess, sys
key = sys.stdin.read().strip()
raw = base64.urlsafe_b64decode(key + "=")
der = bytes.fromhex("302e020100300506032b656e04220420") + raw
out = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                     input=der, capture_output=True, check=True).stdout
print(base64.urlsafe_b64encode(out[-32:]).decode().rstrip("="))
)PY",
                    private_b64url);
}

TEST(MainKeysE2eTest, AesOnlyKeyFromEverySourceGivesThePublicKeyOpensslDerives) {
  TempDir dir;
  auto generated = run_broker({"generate-aes-only-private-key"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  ASSERT_TRUE(std::regex_match(generated.out, kKeyLine)) << generated.out;
  const std::string key = generated.out.substr(0, 43);
  const std::string expected = openssl_x25519_public(key);
  ASSERT_EQ(expected.size(), 44u);  // with python's line feed

  write_file(dir / "key.txt", key + "\r\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"aes-only-public-key", "--private-key", key}, ""},
      {{"aes-only-public-key", "--private-key-file", dir / "key.txt"}, ""},
      {{"aes-only-public-key", "--private-key-stdin"}, key + "\n"},
  };
  for (const auto& [args, input] : runs) {
    auto r = run_broker(args, {.input = input});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected) << args[1];
    EXPECT_EQ(r.err, "");
  }
}

TEST(MainKeysE2eTest, AesOnlyPublicKeyErrors) {
  TempDir dir;
  write_file(dir / "empty.txt", "\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string report;
  };
  const Case cases[] = {
      {{"aes-only-public-key", "--private-key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
       "",
       "Error: decode AES-only private key: Invalid padding\n"},
      {{"aes-only-public-key", "--private-key", std::string(44, 'A')},
       "",
       "Error: AES-only private key must be 32 bytes\n"},
      {{"aes-only-public-key", "--private-key", "AAAA*AAA"},
       "",
       "Error: decode AES-only private key: Invalid symbol 42, offset 4.\n"},
      // Standard input is a pipe here, not a terminal: refused without being read.
      {{"aes-only-public-key"},
       "AAAA\n",
       "Error: secret input is required; use the password/private-key argument, its --*-file "
       "option, or --*-stdin\n"},
      {{"aes-only-public-key", "--private-key-file", dir / "empty.txt"},
       "",
       "Error: secret input must not be empty\n"},
      {{"aes-only-public-key", "--private-key-stdin"},
       "",
       "Error: secret input must not be empty\n"},
  };
  for (const auto& c : cases) {
    auto r = run_broker(c.args, {.input = c.input});
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.report);
  }
  auto missing = run_broker({"aes-only-public-key", "--private-key-file", dir / "none.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: read secret file " + (dir / "none.txt") +
                                  "\n\nCaused by:\n    No such file or directory",
                              0),
            0u)
      << missing.err;
}

// Parses the PEM with Python's own DER reading and derives the public key with cryptography.
const char* kCheckPem = R"PY(
import base64, re, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
text = open(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip(), "rb").read()
lines = text.split(b"\r\n")
assert lines[0] == b"-----BEGIN PRIVATE KEY-----", lines[0]
assert lines[-2] == b"-----END PRIVATE KEY-----" and lines[-1] == b"", lines[-2:]
body = lines[1:-2]
assert all(len(l) == 64 for l in body[:-1]) and 0 < len(body[-1]) <= 64
der = base64.b64decode(b"".join(body))
assert der[:16] == bytes.fromhex("3051020101300506032b657004220420"), der.hex()
assert der[48:51] == bytes.fromhex("812100") and len(der) == 83, der.hex()
seed, stored = der[16:48], der[51:]
derived = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert derived == stored
print(base64.urlsafe_b64encode(derived).decode().rstrip("="))
)PY";

TEST(MainKeysE2eTest, ManagementServiceKeyFileAndItsPublicKey) {
  TempDir dir;
  const std::string file = dir / "keys/nested/svc.pem";
  auto made = run_broker({"generate-management-service-key", "--private-key-file", file});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(std::regex_match(made.out, kKeyLine)) << made.out;
  EXPECT_EQ(run_python(kCheckPem, file + "\n"), made.out);

  int status = 0;
  EXPECT_EQ(run_command("stat -c %a " + file, "", status), "600\n");

  auto shown = run_broker({"management-service-public-key", "--private-key-file", file});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, made.out);

  // A second run replaces the key, and never writes through a link placed at the path.
  const std::string target = dir / "victim.txt";
  write_file(target, "keep me");
  const std::string linked = dir / "linked.pem";
  ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
  auto again = run_broker({"generate-management-service-key", "--private-key-file", linked});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(run_python(kCheckPem, linked + "\n"), again.out);
  EXPECT_NE(again.out, made.out);
}

TEST(MainKeysE2eTest, ManagementServicePublicKeyOfOpensslKeyAndRefusals) {
  TempDir dir;
  const std::string openssl_key = dir / "openssl.pem";
  int status = 0;
  run_command("openssl genpkey -algorithm ed25519 -out " + openssl_key, "", status);
  ASSERT_EQ(status, 0);
  const std::string expected = run_python(
      "import base64, subprocess, sys\n"
      "der = subprocess.run(['openssl', 'pkey', '-in', sys.stdin.read().strip(),"
      " '-pubout', '-outform', 'DER'], capture_output=True, check=True).stdout\n"
      "print(base64.urlsafe_b64encode(der[-32:]).decode().rstrip('='))\n",
      openssl_key);
  auto shown = run_broker({"management-service-public-key", "--private-key-file", openssl_key});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, expected);

  // A v2 document whose public key belongs to another private key.
  const std::string ours = dir / "ours.pem";
  ASSERT_EQ(run_broker({"generate-management-service-key", "--private-key-file", ours}).status, 0);
  const std::string other = dir / "other.pem";
  ASSERT_EQ(run_broker({"generate-management-service-key", "--private-key-file", other}).status, 0);
  const std::string spliced = dir / "spliced.pem";
  run_python(R"PY(
import base64, sys
a, b, out = sys.stdin.read().split()
def der(p):
    lines = open(p, "rb").read().split(b"\r\n")
    return base64.b64decode(b"".join(lines[1:-2]))
d = der(a)[:51] + der(b)[51:]
body = base64.b64encode(d)
text = b"-----BEGIN PRIVATE KEY-----\r\n" + b"\r\n".join(body[i:i+64] for i in range(0, len(body), 64)) + b"\r\n-----END PRIVATE KEY-----\r\n"
open(out, "wb").write(text)
)PY",
             ours + " " + other + " " + spliced);
  const std::string public_pem = dir / "public.pem";
  run_command("openssl pkey -in " + openssl_key + " -pubout -out " + public_pem, "", status);

  for (const std::string& file : {spliced, public_pem}) {
    auto r = run_broker({"management-service-public-key", "--private-key-file", file});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: decode Ed25519 private key\n\nCaused by:\n", 0), 0u) << r.err;
  }
  auto missing =
      run_broker({"management-service-public-key", "--private-key-file", dir / "no.pem"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: read " + (dir / "no.pem") + "\n\nCaused by:\n", 0), 0u)
      << missing.err;
}

TEST(MainKeysE2eTest, UsageErrorsHelpAndVersion) {
  auto version = run_broker({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zolt-broker 1.0.5\n");
  auto help = run_broker({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("aes-only-public-key"), std::string::npos);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "--version"},
        {"generate-management-service-key"},
        {"recover-admin", "--generate", "--password-stdin"},
        {"aes-only-public-key", "--private-key", "x", "--private-key-stdin"}}) {
    auto r = run_broker(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
}

// The prompt of a terminal session: no echo, and echo back on afterwards, also after Ctrl-C.
const char* kPtySession = R"PY(
import fcntl, os, pty, select, subprocess, sys, termios, time
binary, mode, key = sys.argv[1], sys.argv[2], sys.argv[3]
master, slave = pty.openpty()
p = subprocess.Popen([binary, "aes-only-public-key"], stdin=slave, stdout=slave, stderr=slave,
                     start_new_session=True,
                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
seen = b""
def read_until(pred, timeout=20):
    global seen
    end = time.time() + timeout
    while not pred() and time.time() < end:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try: seen += os.read(master, 4096)
            except OSError: break
read_until(lambda: b"AES-only private key: " in seen)
assert b"AES-only private key: " in seen, seen
read_until(lambda: not (termios.tcgetattr(slave)[3] & termios.ECHO), 5)
print("echo while prompting:", bool(termios.tcgetattr(slave)[3] & termios.ECHO))
if mode == "type":
    os.write(master, key.encode() + b"\n")
else:
    os.write(master, b"\x03")
p.wait(timeout=20)
read_until(lambda: False, 0.3)
print("status:", p.returncode)
print("echo after:", bool(termios.tcgetattr(slave)[3] & termios.ECHO))
print("key echoed:", key.encode() in seen)
print("output:", seen.decode(errors="replace").replace("\r", "").replace("\n", "|"))
)PY";

TEST(MainKeysE2eTest, TerminalPromptReadsWithoutEchoAndRestoresIt) {
  auto generated = run_broker({"generate-aes-only-private-key"});
  const std::string key = generated.out.substr(0, 43);
  const std::string expected = openssl_x25519_public(key);
  TempDir dir;
  write_file(dir / "prompt_session.py", kPtySession);
  int status = 0;
  const std::string typed = run_command(
      "/usr/bin/python3 " + (dir / "prompt_session.py") + " " + ZOLT_BINARY_PATH + " type " + key,
      "", status);
  ASSERT_EQ(status, 0) << typed;
  EXPECT_NE(typed.find("echo while prompting: False"), std::string::npos) << typed;
  EXPECT_NE(typed.find("status: 0"), std::string::npos) << typed;
  EXPECT_NE(typed.find("echo after: True"), std::string::npos) << typed;
  EXPECT_NE(typed.find("key echoed: False"), std::string::npos) << typed;
  EXPECT_NE(typed.find(expected.substr(0, 43)), std::string::npos) << typed;

  const std::string interrupted = run_command("/usr/bin/python3 " + (dir / "prompt_session.py") +
                                                  " " + ZOLT_BINARY_PATH + " interrupt " + key,
                                              "", status);
  ASSERT_EQ(status, 0) << interrupted;
  EXPECT_NE(interrupted.find("status: -2"), std::string::npos) << interrupted;
  EXPECT_NE(interrupted.find("echo after: True"), std::string::npos) << interrupted;
}

}  // namespace
}  // namespace zolt::test
