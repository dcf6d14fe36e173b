#include <gtest/gtest.h>

#include <string>

#include "common/base64url.h"
#include "common/x25519.h"
#include "common/ed25519_pem.h"
#include "main/secret_input.h"

namespace zolt::cli {
namespace {

std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(MainKeysTest, X25519PublicKeyMatchesRfc7748) {
  // RFC 7748 section 6.1, Alice.
  const auto private_key =
      hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto expected = hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(x25519_public_key(private_key), expected);
  EXPECT_EQ(x25519_public_key_b64url(private_key), base64url_encode(expected));
}

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

Ed25519Key rfc_key() {
  const auto seed = hex32(kSeed);
  auto key = ed25519_from_seed(seed);
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

TEST(MainKeysTest, Pkcs8PemRoundTripsWithCrLfLines) {
  const Ed25519Key key = rfc_key();
  EXPECT_EQ(key.public_key, hex32(kPublic));
  auto pem = encode_ed25519_pkcs8_pem(key);
  ASSERT_TRUE(pem.ok());
  // v2 with the public key: 83 bytes of DER, 112 base64 characters on two lines.
  EXPECT_EQ(pem->view().substr(0, 29), "-----BEGIN PRIVATE KEY-----\r\n");
  EXPECT_EQ(pem->view().substr(29, 12), "MFECAQEwBQYD");
  EXPECT_EQ(pem->view()[29 + 64], '\r');
  EXPECT_TRUE(pem->view().ends_with("=\r\n-----END PRIVATE KEY-----\r\n"));
  auto decoded = decode_ed25519_pkcs8_pem(pem->view());
  ASSERT_TRUE(decoded.ok()) << decoded.error().joined();
  EXPECT_EQ(decoded->public_key, key.public_key);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->seed.span().begin(), decoded->seed.span().end()),
            std::vector<std::uint8_t>(key.seed.span().begin(), key.seed.span().end()));
}

std::string pem_of(const std::string& der) {
  const std::string b64 =
      base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  std::string standard;
  for (char c : b64) standard += c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < standard.size(); i += 64) pem += standard.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(MainKeysTest, DecodesTheFormsOtherToolsWriteAndRefusesBadOnes) {
  const std::string v1 = bytes("302e020100300506032b657004220420") + bytes(kSeed);
  const std::string v2_head = bytes("3051020101300506032b657004220420") + bytes(kSeed);
  const std::string other_public =
      bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  struct Case {
    const char* name;
    std::string der;
    bool ok;
  };
  const Case cases[] = {
      {"v1 as openssl genpkey writes it", v1, true},
      {"v2 implicit public key", v2_head + bytes("812100") + bytes(kPublic), true},
      {"v2 explicit public key",
       bytes("3053020101300506032b657004220420") + bytes(kSeed) + bytes("a123032100") +
           bytes(kPublic),
       true},
      {"v2 without public key", bytes("302e020101300506032b657004220420") + bytes(kSeed), true},
      {"spliced public key", v2_head + bytes("812100") + other_public, false},
      {"v1 carrying a public key",
       bytes("3051020100300506032b657004220420") + bytes(kSeed) + bytes("812100") + bytes(kPublic),
       false},
      {"X25519 algorithm", bytes("302e020100300506032b656e04220420") + bytes(kSeed), false},
      {"short seed", bytes("302d020100300506032b657004210420") + bytes(kSeed).substr(1), false},
      {"trailing bytes", v1 + bytes("00"), false},
      {"version 2", bytes("302e020102300506032b657004220420") + bytes(kSeed), false},
  };
  for (const auto& c : cases) {
    auto key = decode_ed25519_pkcs8_pem(pem_of(c.der));
    EXPECT_EQ(key.ok(), c.ok) << c.name << (key.ok() ? "" : ": " + key.error().joined());
    if (key.ok()) {
      EXPECT_EQ(key->public_key, hex32(kPublic)) << c.name;
    }
  }
  std::string labelled = pem_of(v1);
  labelled.replace(labelled.find("PRIVATE KEY"), 11, "PUBLIC KEY");
  EXPECT_FALSE(decode_ed25519_pkcs8_pem(labelled).ok());
  EXPECT_FALSE(decode_ed25519_pkcs8_pem("no pem here").ok());
}

TEST(MainKeysTest, TrimsOnlyTrailingLineEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"key", "key"},       {"key\n", "key"},   {"key\r\n", "key"}, {"key\n\r\n\r", "key"},
      {" key \n", " key "}, {"a\nb\n", "a\nb"}, {"\r\n", ""},       {"key\t\n", "key\t"},
  };
  for (const auto& [input, expected] : cases) {
    SecretString s(input);
    trim_line_ends(s);
    EXPECT_EQ(s.str(), expected);
  }
}

TEST(MainKeysTest, ReadSecretSourcesAndErrors) {
  auto inline_value = read_secret(std::string("abc\r\n"), std::nullopt, false, "p: ");
  ASSERT_TRUE(inline_value.ok());
  EXPECT_EQ(inline_value->str(), "abc");
  auto empty = read_secret(std::string(""), std::nullopt, false, "p: ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "secret input must not be empty");
  auto only_line_ends = read_secret(std::string("\n\n"), std::nullopt, false, "p: ");
  ASSERT_FALSE(only_line_ends.ok());
  EXPECT_EQ(only_line_ends.error().message(), "secret input must not be empty");
  auto missing =
      read_secret(std::nullopt, std::filesystem::path("/nonexistent/zolt/secret"), false, "p: ");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read secret file /nonexistent/zolt/secret");
  ASSERT_EQ(missing.error().causes().size(), 1u);
}

}  // namespace
}  // namespace zolt::cli
