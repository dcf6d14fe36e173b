// AES-only key agreement against an independent implementation (Python's cryptography package),
// key material, and the TLS server configuration's refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "broker/broker.h"
#include "broker/key_agreement.h"
#include "broker_test_support.h"
#include "common/base64url.h"
#include "support/hex.h"
#include "support/python.h"

namespace zolt::broker {
namespace {

using ::zolt::test::hex;

constexpr const char* kPythonAgreement = R"(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
for line in sys.stdin:
    static_hex, client_hex, salt_hex = line.split()
    static = X25519PrivateKey.from_private_bytes(bytes.fromhex(static_hex))
    client = X25519PrivateKey.from_private_bytes(bytes.fromhex(client_hex))
    shared = client.exchange(static.public_key())
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(salt_hex),
               info=b"ZOLT/1 AES-only session key").derive(shared)
    print(client.public_key().public_bytes(*raw).hex(), static.public_key().public_bytes(*raw).hex(), key.hex())
)";

TEST(BrokerKeyAgreement, MatchesAnIndependentImplementation) {
  struct Vector {
    Key32 static_key, client_key, salt;
  };
  std::vector<Vector> vectors(4);
  std::string input;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto& v = vectors[i];
    for (std::size_t j = 0; j < 32; ++j) {
      v.static_key[j] = static_cast<std::uint8_t>(i * 31 + j * 7 + 1);
      v.client_key[j] = static_cast<std::uint8_t>(i * 17 + j * 13 + 5);
      v.salt[j] = static_cast<std::uint8_t>(i == 0 ? 0 : i * 3 + j);
    }
    input += hex(v.static_key) + " " + hex(v.client_key) + " " + hex(v.salt) + "\n";
  }
  std::istringstream out(zolt::test::run_python(kPythonAgreement, input));
  for (const auto& v : vectors) {
    std::string client_public_hex, static_public_hex, key_hex;
    ASSERT_TRUE(out >> client_public_hex >> static_public_hex >> key_hex);
    Key32 client_public{};
    for (std::size_t j = 0; j < 32; ++j)
      client_public[j] =
          static_cast<std::uint8_t>(std::stoi(client_public_hex.substr(2 * j, 2), nullptr, 16));
    auto key = derive_session_key(v.static_key, client_public, v.salt);
    ASSERT_TRUE(key.ok()) << key.error().joined();
    EXPECT_EQ(hex(*key), key_hex);
    auto pub = base64url_decode(x25519_public_key_b64url(v.static_key));
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(hex(*pub), static_public_hex);
  }
}

TEST(BrokerKeyAgreement, LowOrderPointsAreInvalidMaterial) {
  Key32 static_key{};
  static_key.fill(0x42);
  Key32 salt{};
  // u = 0 and u = 1 are points of small order: the shared secret would be all zeros.
  for (std::uint8_t u : {0, 1}) {
    Key32 point{};
    point[0] = u;
    auto key = derive_session_key(static_key, point, salt);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "invalid ZOLT AES-only key agreement material");
  }
}

TEST(BrokerKeyAgreement, DecodeKeyPairChecksLengthAndPadding) {
  const std::string k32 = base64url_encode(std::vector<std::uint8_t>(32, 9));
  EXPECT_TRUE(decode_key_pair(k32, k32).ok());
  for (std::size_t n : {31u, 33u}) {
    const std::string other = base64url_encode(std::vector<std::uint8_t>(n, 9));
    EXPECT_FALSE(decode_key_pair(other, k32).ok());
    EXPECT_FALSE(decode_key_pair(k32, other).ok());
  }
  EXPECT_FALSE(decode_key_pair(k32 + "=", k32).ok());
}

TEST(BrokerKeyAgreement, PrefixesArePairwiseDistinct) {
  for (int i = 0; i < 2000; ++i) {
    auto m = generate_key_material();
    ASSERT_TRUE(m.ok());
    const Prefix* p[] = {&m->client_prefix, &m->server_prefix, &m->udp_client_prefix,
                         &m->udp_server_prefix};
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) ASSERT_NE(*p[a], *p[b]);
  }
  EXPECT_EQ(random_b64url(16).size(), 22u);
  EXPECT_EQ(random_b64url(8).size(), 11u);
}

class TlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/zolt-tls-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    test::make_certificate(dir_, "a", cert_, key_);
    test::make_certificate(dir_, "b", other_cert_, other_key_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
  std::string cert_, key_, other_cert_, other_key_;
};

TEST_F(TlsConfigTest, BuildsAndRefuses) {
  struct Case {
    std::string cert, key, error;
  };
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {cert_, key_, ""},
      {cert_, write("cert-then-key.pem", read(cert_) + read(key_)), ""},
      {cert_, write("two-keys.pem", read(key_) + read(other_key_)), ""},
      {(dir_ / "missing.crt").string(), key_, "open TLS certificate"},
      {cert_, (dir_ / "missing.key").string(), "open TLS private key"},
      {write("only-key.pem", read(key_)), key_, "configure TLS 1.3"},
      {cert_, write("encrypted.pem", encrypted), "TLS private key missing"},
      {cert_, other_key_, "configure TLS 1.3"},
      {write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), key_,
       "read TLS certificates"},
  };
  for (const auto& c : cases) {
    config::TlsConfig tls{true, c.cert, c.key};
    auto built = build_tls_server_config(tls);
    if (c.error.empty()) {
      EXPECT_TRUE(built.ok()) << c.cert << " " << c.key << ": " << built.error().joined();
    } else {
      ASSERT_FALSE(built.ok()) << c.error;
      EXPECT_EQ(built.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zolt::broker
