// The login's pieces and the frame cipher against known-answer vectors computed by the test
// client (support/zolt_mgmt_client.py, Python's cryptography package), which shares no code with
// the broker: the transcript, its Ed25519 signature, the HKDF output and sealed frames.
#include <gtest/gtest.h>

#include <sstream>

#include "common/base64url.h"
#include "management/cipher.h"
#include "management/login.h"
#include "support/hex.h"
#include "support/python.h"

namespace zolt::management {
namespace {

using test::hex;
using test::unhex;

// Turns hex text into a fixed-size array. The text must hold at most N bytes; if it holds fewer,
// the tail stays zero because `out` is value-initialised.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::string& hex_text) {
  const std::string bytes = unhex(hex_text);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Fixed inputs; the client computes every value from them.
constexpr const char* kVectors = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from zolt_mgmt_client import *
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
static = X25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
ephemeral = X25519PrivateKey.from_private_bytes(bytes(range(101, 133)))
service = Ed25519PrivateKey.from_private_bytes(bytes(range(201, 233)))
salt = bytes(range(50, 82))
challenge = b64(bytes(range(7, 39)))
client_public = b64(ephemeral.public_key().public_bytes(*RAW))
timestamp = 1765000000
t = transcript("svc-1", challenge, timestamp, client_public, b64(salt))
material = session_material(ephemeral.exchange(static.public_key()), salt, challenge)
client = Cipher(material, "client")
broker = Cipher(material, "broker")
plain = b'{"operation":"listPrincipals","requestId":"r1"}'
print(t.hex())
print(b64(service.sign(t)))
print(public_key_text(service))
print(client_public)
print(b64(salt))
print(challenge)
print(material.hex())
print(client.frame(plain).hex())
print(broker.frame(b'{"ok":true,"serviceId":"svc-1"}').hex())
)PY";

// One field per line printed by the script. The transcript, the key material and the two frames
// are hex; the signature, public keys, salt and challenge are in the text form that the login
// functions take, so tests can pass them on unchanged.
struct Vectors {
  std::string transcript, signature, service_public, client_public, salt, challenge, material,
      client_frame, broker_frame;
};

// Python runs once, at the first call; the static local keeps the result, and later tests in the
// same process share it.
const Vectors& vectors() {
  static const Vectors v = [] {
    // The script puts its first argument on `sys.path`, so the support directory has to be passed
    // for its import of the client to work.
    std::istringstream out(
        test::run_python(kVectors, "", {std::string(ZOLT_TEST_SOURCE_DIR) + "/support"}));
    Vectors v;
    // Extraction splits on white space, so the field order must match the order of the print
    // calls, and no printed value may contain a space. If output stops early, the remaining fields
    // stay empty. That is why the tests check `broker_frame`, the last one: when it is filled, so
    // are all the others.
    out >> v.transcript >> v.signature >> v.service_public >> v.client_public >> v.salt >>
        v.challenge >> v.material >> v.client_frame >> v.broker_frame;
    return v;
  }();
  return v;
}

TEST(ManagementLoginTest, TranscriptSignatureAndSessionKeyMatchTheIndependentClient) {
  const Vectors& v = vectors();
  ASSERT_FALSE(v.broker_frame.empty()) << "the Python client produced no vectors";
  // The service name and timestamp must equal those in the script, since both are part of the
  // signed bytes.
  const std::string transcript =
      management_auth_transcript("svc-1", v.challenge, 1765000000, v.client_public, v.salt);
  EXPECT_EQ(hex(transcript), v.transcript);
  // Spells out the layout without Python: a fixed first line, then the five values joined by
  // newlines with none at the end. A negative timestamp is written as plain decimal.
  EXPECT_EQ(management_auth_transcript("s", "c", -5, "k", "z"), "ZOLT-MGMT/1\ns\nc\n-5\nk\nz");

  const auth::ManagementService service{"svc-1", v.service_public, true, {}};
  EXPECT_TRUE(verify_service_signature(service, transcript, v.signature).ok());
  // One extra byte in the message must break a signature that was accepted just before.
  EXPECT_EQ(verify_service_signature(service, transcript + "x", v.signature).error().message(),
            "management signature verification failed");

  // Bytes 1 to 32, the same private key as `static` in the script. The broker combines it with the
  // client's public key, while the script combines the ephemeral private key with the static
  // public key. X25519 gives both sides the same secret, so the derived material must agree.
  std::array<std::uint8_t, 32> static_key{};
  for (int i = 0; i < 32; ++i) static_key[i] = static_cast<std::uint8_t>(i + 1);
  auto material = derive_management_session_key(static_key, v.client_public, v.salt, v.challenge);
  ASSERT_TRUE(material.ok()) << material.error().joined();
  EXPECT_EQ(hex(material->span()), v.material);
}

TEST(ManagementLoginTest, FramesSealAndOpenAsTheIndependentClientDoes) {
  const Vectors& v = vectors();
  ASSERT_FALSE(v.broker_frame.empty());
  const auto material = array_of<kKeyMaterialSize>(v.material);
  // The broker role opens what the script's client role sealed, and seals what its broker role
  // sealed.
  ManagementCipher broker(material, CipherRole::kBroker);
  const std::string client_frame = unhex(v.client_frame);
  // The first four bytes of a frame are not part of the body, so they are cut off before decoding.
  auto opened = decode_management_frame_body(broker, std::string_view(client_frame).substr(4));
  ASSERT_TRUE(opened.ok()) << opened.error().joined();
  EXPECT_EQ((*opened)["operation"], "listPrincipals");
  // A sender's first frame carries sequence 1, not 0.
  EXPECT_EQ(broker.last_received_sequence(), 1u);

  // Byte equality holds only if the JSON text comes out exactly as in the script, with the same
  // key order and no spaces, and if this is the broker's first sealed frame. Opening the client's
  // frame must therefore not have advanced the send counter, which goes from 1 to 2 here.
  auto sealed = encode_management_frame(broker, Json{{"ok", true}, {"serviceId", "svc-1"}});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex(*sealed), v.broker_frame);
  EXPECT_EQ(broker.next_send_sequence(), 2u);
}

TEST(ManagementLoginTest, ServiceKeysAndSignaturesAreDecodedStrictly) {
  const Vectors& v = vectors();
  ASSERT_FALSE(v.broker_frame.empty());
  const std::string transcript =
      management_auth_transcript("svc-1", v.challenge, 1765000000, v.client_public, v.salt);
  // A y coordinate with no x on the curve: 2 is such a y (y^2 - 1 over d y^2 + 1 is no square).
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;
  ASSERT_FALSE(is_ed25519_point(off_curve));
  ASSERT_TRUE(is_ed25519_point(array_of<32>(hex(*base64url_decode(v.service_public)))));
  std::string high_s = v.signature;
  {
    // The second half of an Ed25519 signature is the number S, stored little-endian, so byte 63 is
    // its top byte. Setting the three highest bits pushes S far above the group order, which is a
    // little over 2^252, and strict decoding must refuse it.
    auto bytes = *base64url_decode(v.signature);
    bytes[63] |= 0xe0;
    high_s = base64url_encode(bytes);
  }
  // Each row spoils either the key or the signature and leaves the other as the script made it, so
  // the expected message names the check that stopped it. A 32-byte key takes 43 characters, and
  // the last one has two unused bits: "B" sets one of them, so that text is not canonical. A
  // length of 41 leaves one character over after groups of four, which no byte string encodes to.
  struct Case {
    std::string key, signature, message;
  } cases[] = {
      {v.service_public + "=", v.signature, "decode service public key as base64url"},
      {v.service_public.substr(0, 42) + "B", v.signature, "decode service public key as base64url"},
      {base64url_encode(std::vector<std::uint8_t>(31, 1)), v.signature,
       "service public key must decode to 32 bytes"},
      {v.service_public, v.signature.substr(0, 41), "decode service signature as base64url"},
      {v.service_public, base64url_encode(std::vector<std::uint8_t>(63, 1)),
       "service signature must decode to 64 bytes"},
      {v.service_public, high_s, "invalid Ed25519 signature"},
      {base64url_encode(off_curve), v.signature, "invalid Ed25519 public key"},
      {base64url_encode(std::vector<std::uint8_t>(32, 0)), v.signature,
       "management signature verification failed"},
  };
  for (const auto& c : cases) {
    const auth::ManagementService service{"svc-1", c.key, true, {}};
    auto status = verify_service_signature(service, transcript, c.signature);
    ASSERT_FALSE(status.ok()) << c.message << " " << c.key;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(ManagementLoginTest, KeyAgreementRefusesMalformedAndSmallOrderClientKeys) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 9;
  // Text for 32 bytes, valid in form both as a client key and as a salt, so each row below can
  // spoil one argument and keep the other. Its first 40 characters decode without error to 30
  // bytes, which reaches the length check instead of the decoding one.
  const std::string good = base64url_encode(std::vector<std::uint8_t>(32, 7));
  struct Case {
    std::string client, salt, message;
  } cases[] = {
      {good + "=", good, "decode client X25519 public key as base64url"},
      {good.substr(0, 40), good, "client X25519 public key must decode to 32 bytes"},
      {good, good + "=", "decode management salt as base64url"},
      {good, base64url_encode(std::vector<std::uint8_t>(16, 7)),
       "management salt must decode to 32 bytes"},
      // The all-zero point gives the all-zero secret, which anyone could compute.
      {base64url_encode(std::vector<std::uint8_t>(32, 0)), good, "derive management session key"},
  };
  for (const auto& c : cases) {
    auto derived = derive_management_session_key(key, c.client, c.salt, "challenge");
    ASSERT_FALSE(derived.ok()) << c.message;
    EXPECT_EQ(derived.error().message(), c.message);
  }
}

TEST(ManagementLoginTest, TimestampsAreSigned64BitIntegersWithinThirtySeconds) {
  // The type matters as well as the value: 1700000000.0 is whole but is a floating-point number in
  // JSON, so it is refused. 9223372036854775807 is the largest signed 64-bit value and passes; one
  // more does not fit. An array has no such member and must give an error, not an exception.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"timestamp":1700000000})", true},
      {R"({"timestamp":-1})", true},
      {R"({"timestamp":1.7e9})", false},
      {R"({"timestamp":"1700000000"})", false},
      {R"({"timestamp":1700000000.0})", false},
      {R"({"timestamp":9223372036854775808})", false},
      {R"({"timestamp":9223372036854775807})", true},
      {R"({})", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    auto value = management_timestamp(Json::parse(c.json));
    EXPECT_EQ(value.ok(), c.ok) << c.json;
    if (!value.ok()) {
      EXPECT_EQ(value.error().message(), "missing management timestamp");
    }
  }
  // The limit is inclusive on both sides: 1030 and 970 are exactly 30 seconds from 1000 and pass,
  // while 1031 and 969 are 31 away and fail.
  EXPECT_TRUE(check_clock_skew(1030, 1000).ok());
  EXPECT_TRUE(check_clock_skew(970, 1000).ok());
  EXPECT_FALSE(check_clock_skew(1031, 1000).ok());
  EXPECT_EQ(check_clock_skew(969, 1000).error().message(),
            "management timestamp is outside the allowed clock skew");
  // Subtracting 1000 from the smallest 64-bit value would overflow, so the check has to refuse
  // this distance without relying on a plain signed difference.
  EXPECT_FALSE(check_clock_skew(std::numeric_limits<std::int64_t>::min(), 1000).ok());
  EXPECT_EQ(parse_management_auth("  \t").error().message(), "invalid management auth");
  // The first two bytes are a no-break space in UTF-8, which JSON does not count as white space;
  // the text parses only if it is trimmed first.
  EXPECT_TRUE(parse_management_auth("\xc2\xa0{\"a\":1}\r\n").ok()) << "Unicode white space trimmed";
}

TEST(ManagementLoginTest, CipherRefusesReplaysForgeriesAndItsOwnDirection) {
  std::array<std::uint8_t, kKeyMaterialSize> material{};
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 7);
  ManagementCipher client(material, CipherRole::kClient);
  ManagementCipher broker(material, CipherRole::kBroker);
  // Seals a body at a chosen sequence number. `seal` returns the body without the four leading
  // bytes, so it goes straight to `open`. The dereference needs `seal` to succeed, so the largest
  // sequence must not be used here.
  auto frame_at = [&](std::uint64_t seq) {
    client.set_next_send_sequence_for_testing(seq);
    return *client.seal("{}");
  };
  // A new receiver has 0 as its last sequence and accepts only larger ones. Gaps are fine: 1 and
  // then 5 open, after which 3 is late and a second 5 is a repeat.
  EXPECT_EQ(broker.open(frame_at(0)).error().message(),
            "management frame was replayed or reordered");
  EXPECT_TRUE(broker.open(frame_at(1)).ok());
  EXPECT_TRUE(broker.open(frame_at(5)).ok());
  EXPECT_EQ(broker.open(frame_at(3)).error().message(),
            "management frame was replayed or reordered");
  EXPECT_EQ(broker.open(frame_at(5)).error().message(),
            "management frame was replayed or reordered");
  EXPECT_EQ(broker.open(std::string(10, 'x')).error().message(), "management frame is too short");

  // Flip one bit in the sequence (upwards), the ciphertext and the tag.
  for (std::size_t at : {std::size_t{7}, std::size_t{8}, std::size_t{24}}) {
    // Sequence 100 can be used in all three rounds because a failed open does not record it. The
    // flipped bit in byte 7 is clear in 100, so the number grows and stays above 5. The replay
    // check passes, and authentication has to catch the change.
    std::string body = frame_at(100);
    body[at] = static_cast<char>(body[at] ^ (at == 7 ? 0x02 : 0x01));
    EXPECT_EQ(broker.open(body).error().message(), "decrypt management frame") << at;
  }
  // If a failed open moved this value, one damaged frame with a high sequence would make the
  // genuine frames after it look replayed.
  EXPECT_EQ(broker.last_received_sequence(), 5u) << "failed opens leave the state";
  // A frame the broker sealed itself, sent back to it.
  broker.set_next_send_sequence_for_testing(200);
  // Sequence 200 is above 5, so the replay check cannot be what refuses this frame; the separation
  // of the two directions must do it.
  auto own = broker.seal("{}");
  EXPECT_EQ(broker.open(*own).error().message(), "decrypt management frame");

  // An empty plaintext opens (and is then no JSON value).
  client.set_next_send_sequence_for_testing(300);
  auto empty = client.seal("");
  // An empty plaintext gives the shortest possible body, so the length check must accept a body of
  // exactly this size.
  EXPECT_EQ(empty->size(), kFrameOverhead);
  EXPECT_TRUE(broker.open(*empty).ok());

  // After the largest value the counter would wrap to 0 and repeat sequences, so sealing stops
  // here with an error.
  client.set_next_send_sequence_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(client.seal("{}").error().message(), "sequence exhausted");
}

}  // namespace
}  // namespace zolt::management
