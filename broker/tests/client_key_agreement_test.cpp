// The client's AES-only key agreement against Python's `cryptography` (X25519 + HKDF-SHA256), and
// the property the protocol rests on: the client's and the broker's halves give the same key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/x25519.h"
#include "support/python.h"
#include "support/zolt_key_agreement.h"

namespace zolt::test {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes32 from_hex(const std::string& text) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// Reads lines "client_private broker_private salt" and prints, per line, the key the client
// derives (X25519 of the client's private key and the broker's public key, then HKDF).
constexpr char kReference[] = R"(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
for line in sys.stdin:
    c, b, salt = (bytes.fromhex(x) for x in line.split())
    broker_public = X25519PrivateKey.from_private_bytes(b).public_key()
    shared = X25519PrivateKey.from_private_bytes(c).exchange(broker_public)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
               info=b"ZOLT/1 AES-only session key").derive(shared)
    print(key.hex())
)";

struct Vector {
  Bytes32 client_private;
  Bytes32 broker_private;
  Bytes32 salt;
};

TEST(ClientKeyAgreement, MatchesReferenceImplementation) {
  std::vector<Vector> vectors;
  // RFC 7748's Alice and Bob keys with a counting salt, then fresh random cases.
  vectors.push_back({from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                     from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"),
                     from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")});
  for (int i = 0; i < 4; ++i) {
    auto offer = make_aes_only_offer();
    ASSERT_TRUE(offer.ok()) << offer.error().joined();
    auto broker = random_array<32>();
    ASSERT_TRUE(broker.ok());
    Vector v{{}, *broker, offer->salt};
    std::copy(offer->private_key.span().begin(), offer->private_key.span().end(),
              v.client_private.begin());
    vectors.push_back(v);
  }
  std::string input;
  for (const Vector& v : vectors) {
    input += hex(v.client_private) + " " + hex(v.broker_private) + " " + hex(v.salt) + "\n";
  }
  const std::string expected = run_python(kReference, input);
  ASSERT_FALSE(expected.empty());

  std::string actual;
  for (const Vector& v : vectors) {
    const Bytes32 broker_public = x25519_public_key(v.broker_private);
    auto key = derive_aes_only_key(v.client_private, broker_public, v.salt);
    ASSERT_TRUE(key.ok()) << key.error().joined();
    actual += hex(key->span()) + "\n";
  }
  EXPECT_EQ(actual, expected);
}

TEST(ClientKeyAgreement, BothSidesDeriveTheSameKeyAndTheSaltSeparatesSessions) {
  auto client = make_aes_only_offer();
  auto broker = make_aes_only_offer();
  ASSERT_TRUE(client.ok() && broker.ok());
  EXPECT_NE(client->public_key, broker->public_key);

  auto client_side = derive_aes_only_key(client->private_key.span(), broker->public_key, client->salt);
  auto broker_side = derive_aes_only_key(broker->private_key.span(), client->public_key, client->salt);
  auto other_salt = derive_aes_only_key(client->private_key.span(), broker->public_key, broker->salt);
  ASSERT_TRUE(client_side.ok() && broker_side.ok() && other_salt.ok());
  EXPECT_EQ(hex(client_side->span()), hex(broker_side->span()));
  EXPECT_NE(hex(client_side->span()), hex(other_salt->span()));
}

TEST(ClientKeyAgreement, RefusesMalformedKeys) {
  auto offer = make_aes_only_offer();
  ASSERT_TRUE(offer.ok());
  const Bytes32 zero{};  // a low-order point: the shared secret would be all zeros
  EXPECT_FALSE(derive_aes_only_key(offer->private_key.span(), zero, offer->salt).ok());
  const std::vector<std::uint8_t> short_key(31, 9);
  EXPECT_FALSE(derive_aes_only_key(offer->private_key.span(), short_key, offer->salt).ok());
  EXPECT_FALSE(derive_aes_only_key(short_key, offer->public_key, offer->salt).ok());
}

}  // namespace
}  // namespace zolt::test
