/*
 * Checks how a record cipher numbers, seals and opens records, and which numbers a receiver
 * refuses. The helpers play the sending peer: they build a sealed record for a chosen number, with
 * the two nonce prefixes swapped against the receiver's, and the tests feed it through
 * decode_record to a receiver whose state carries over from one record to the next. The receiver
 * follows either a strictly rising rule or a sliding window. The last tests compare whole records
 * with another AES-GCM implementation in both directions and check the key length.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>

#include "protocol/protocol.h"
#include "support/python.h"

namespace zolt::protocol {
namespace {

using Kind = ProtocolError::Kind;

// Bytes 0xA0 to 0xBF in order. The Python script in the interoperability test spells out the same
// range, so the two must change together.
std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// The names are from the receiver's side. The constructor takes the sending prefix first and the
// receiving one second, so senders in these tests pass peer then own, and receivers own then peer.
constexpr RecordCipher::Prefix kPeerPrefix{1, 2, 3, 4};
constexpr RecordCipher::Prefix kOwnPrefix{5, 6, 7, 8};

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<std::uint8_t>(c) >> 4];
    out += kHex[static_cast<std::uint8_t>(c) & 15];
  }
  return out;
}

// Seals a record whose header text is given verbatim (so "seq" may be anything), with the nonce
// built from `nonce_seq`: the way to make records the encoder would never write.
std::string seal_raw(RecordCipher& sender, std::string_view header, std::uint64_t nonce_seq,
                     std::string_view payload = "data") {
  // The fixed part is 11 bytes: two of magic, then version, type and flags (1 marks the record as
  // encrypted), a two-byte header length and a four-byte payload length, both high byte first.
  std::string out = "ZU";
  out += '\x01';
  out += '\x18';
  out += '\x01';
  out += static_cast<char>(header.size() >> 8);
  out += static_cast<char>(header.size() & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  out += header;
  out += payload;
  // Room for the tag must exist before the pointer and view below are taken, because growing the
  // string later could move its storage. Sealing then happens in place: the payload bytes become
  // ciphertext and the tag fills the last kTagSize bytes, while prefix and header are only
  // authenticated.
  out.append(kTagSize, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  const std::string_view view(out);
  EXPECT_TRUE(sender
                  .seal(nonce_seq, view.substr(0, kPrefixSize), view.substr(kPrefixSize, header.size()),
                        std::span<std::uint8_t>(bytes + kPrefixSize + header.size(), payload.size()),
                        std::span<std::uint8_t, kTagSize>(bytes + out.size() - kTagSize, kTagSize))
                  .ok());
  return out;
}

// The header and the nonce carry the same number, as in a genuine record. Key, nonce and contents
// are fixed for a given number, so calling this twice yields identical bytes and a repeated step
// is an exact replay.
std::string sealed_with_seq(std::uint64_t seq) {
  RecordCipher sender(test_key(), kPeerPrefix, kOwnPrefix, true);
  return seal_raw(sender, "{\"seq\":" + std::to_string(seq) + "}", seq);
}

struct Step {
  std::uint64_t seq;
  bool accepted;
};

// Steps depend on their order, since each accepted number changes what the receiver takes next. A
// refusal must be InvalidSequence, so a record that failed for another reason does not pass as a
// replay.
void run_steps(RecordCipher& receiver, std::initializer_list<Step> steps) {
  for (const auto& step : steps) {
    auto r = decode_record(kDatagramMagic, sealed_with_seq(step.seq), &receiver, 1024, 1024);
    EXPECT_EQ(r.ok(), step.accepted) << "seq " << step.seq;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), Kind::InvalidSequence) << "seq " << step.seq;
    } else {
      EXPECT_EQ(r->payload, "data");
    }
  }
}

// Gaps are allowed (2 to 5), but a number must exceed the last accepted one, so the second 5 and
// the late 3 fail. Only the last number is kept; the window's state stays untouched.
TEST(ProtocolCipher, StreamRuleWantsRisingNumbers) {
  RecordCipher receiver(test_key(), kOwnPrefix, kPeerPrefix, false);
  run_steps(receiver, {{1, true}, {2, true}, {5, true}, {5, false}, {3, false}, {6, true}, {0, false}});
  EXPECT_EQ(receiver.last_received_sequence(), 6u);
  EXPECT_EQ(receiver.highest_received_sequence(), 0u);
  EXPECT_TRUE(receiver.received_window().empty());
}

// Late numbers are accepted once while they are within 64 of the highest. After 200 the window
// covers 137 to 200, so 136 is refused though it was never seen, 137 passes once, and 3 and 5 have
// dropped out of the list.
TEST(ProtocolCipher, DatagramRuleKeepsAWindowOf64) {
  RecordCipher receiver(test_key(), kOwnPrefix, kPeerPrefix, true);
  run_steps(receiver, {{5, true}, {3, true}, {5, false}, {3, false}, {200, true}, {136, false},
                       {137, true}, {137, false}, {199, true}, {0, false}});
  EXPECT_EQ(receiver.highest_received_sequence(), 200u);
  EXPECT_EQ(receiver.last_received_sequence(), 0u);
  EXPECT_EQ(receiver.received_window(), (std::vector<std::uint64_t>{137, 199, 200}));

  // The largest number must work too: a bound computed as seq + 64 would wrap around here.
  RecordCipher top(test_key(), kOwnPrefix, kPeerPrefix, true);
  run_steps(top, {{UINT64_MAX, true}, {UINT64_MAX, false}});

  RecordCipher many(test_key(), kOwnPrefix, kPeerPrefix, true);
  for (std::uint64_t s = 1; s <= 300; s += 3) run_steps(many, {{s, true}});
  EXPECT_LE(many.received_window().size(), 64u);
  EXPECT_EQ(many.received_window().front(), 235u);  // the oldest number above 298 - 64
}

TEST(ProtocolCipher, MalformedSequencesAreRefused) {
  // The last text is 2^64, one more than 64 bits hold. The records are sealed under number 1, so a
  // lenient reader that cut 1.5 to 1 or took the string "1" as a number would open them; the
  // strict reading of seq has to refuse them.
  for (const char* seq : {"0", "-1", "1.5", "1e3", "\"1\"", "null", "18446744073709551616"}) {
    RecordCipher receiver(test_key(), kOwnPrefix, kPeerPrefix, true);
    RecordCipher sender(test_key(), kPeerPrefix, kOwnPrefix, true);
    auto r = decode_record(kDatagramMagic, seal_raw(sender, std::string("{\"seq\":") + seq + "}", 1),
                           &receiver, 1024, 1024);
    ASSERT_FALSE(r.ok()) << seq;
    EXPECT_EQ(r.error().kind(), Kind::InvalidSequence) << seq;
  }
  // With encryption a header lacking a seq member is a sequence error, whether it is an object, an
  // array or a bare number. The key is case-sensitive, so "Seq" does not count.
  for (const char* header : {"{}", "[]", "{\"Seq\":1}", "7"}) {
    RecordCipher receiver(test_key(), kOwnPrefix, kPeerPrefix, false);
    RecordCipher sender(test_key(), kPeerPrefix, kOwnPrefix, false);
    auto r = decode_record(kDatagramMagic, seal_raw(sender, header, 1), &receiver, 1024, 1024);
    ASSERT_FALSE(r.ok()) << header;
    EXPECT_EQ(r.error().kind(), Kind::InvalidSequence) << header;
  }
}

TEST(ProtocolCipher, BadTagChangesNothing) {
  RecordCipher receiver(test_key(), kOwnPrefix, kPeerPrefix, true);
  run_steps(receiver, {{900, true}});
  std::string forged = sealed_with_seq(1000);
  forged.back() = static_cast<char>(forged.back() ^ 0x80);
  auto r = decode_record(kDatagramMagic, forged, &receiver, 1024, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::InvalidCiphertext);
  EXPECT_EQ(receiver.highest_received_sequence(), 900u);
  EXPECT_EQ(receiver.received_window(), std::vector<std::uint64_t>{900});
  // Had the forged 1000 moved the window, its lower edge would be 937 and 850 would fail. The
  // genuine 1000 must still pass, so a failed tag does not use up the number.
  run_steps(receiver, {{850, true}, {1000, true}});

  RecordCipher stream(test_key(), kOwnPrefix, kPeerPrefix, false);
  forged = sealed_with_seq(3);
  forged[forged.size() - 20] ^= 0x01;  // a ciphertext byte
  EXPECT_FALSE(decode_record(kDatagramMagic, forged, &stream, 1024, 1024).ok());
  EXPECT_EQ(stream.last_received_sequence(), 0u);
  run_steps(stream, {{3, true}});
}

TEST(ProtocolCipher, SequenceNumbersAndNonces) {
  RecordCipher sender(test_key(), kPeerPrefix, kOwnPrefix, false);
  EXPECT_EQ(sender.take_send_sequence().value(), 1u);
  EXPECT_EQ(sender.take_send_sequence().value(), 2u);
  // The largest value is never handed out and the counter stays there instead of wrapping, since a
  // wrapped counter would repeat nonces under the same key.
  sender.set_next_send_sequence_for_testing(UINT64_MAX);
  auto exhausted = sender.take_send_sequence();
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().kind(), Kind::InvalidSequence);
  EXPECT_EQ(sender.next_send_sequence(), UINT64_MAX);

  // The stream and datagram ciphers of a session share the key but not their prefixes.
  RecordCipher stream(test_key(), RecordCipher::Prefix{1, 1, 1, 1}, kOwnPrefix, false);
  RecordCipher datagram(test_key(), RecordCipher::Prefix{2, 2, 2, 2}, kOwnPrefix, true);
  auto a = encode_record(kStreamMagic, RecordType::Message, Json::object(), "same", &stream, 64, 64);
  auto b = encode_record(kStreamMagic, RecordType::Message, Json::object(), "same", &datagram, 64, 64);
  ASSERT_TRUE(a.ok() && b.ok());
  // The first 20 bytes are the 11-byte prefix and the 9-byte header {"seq":1}. Everything sent in
  // clear is equal, so only the nonce prefixes can make the ciphertexts differ.
  EXPECT_EQ(a->substr(0, 20), b->substr(0, 20));  // same prefix and header, seq 1
  EXPECT_NE(a->substr(20), b->substr(20));
}

TEST(ProtocolCipher, MatchesAnIndependentAesGcm) {
  // Python's cryptography package builds the same record from the rules alone: the prefix bytes,
  // the sorted compact header with seq, the nonce prefix || seq and AAD prefix || header.
  const std::string script = R"PY(
import json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes(range(0xA0, 0xC0))
prefix = bytes([1, 2, 3, 4])
seq = 0x0102030405060708
header = json.dumps({"topic": "a/b", "requestId": "r-7", "seq": seq}, separators=(",", ":"),
                    sort_keys=True, ensure_ascii=False).encode()
payload = bytes(range(256)) * 3
pre = b"ZQ" + bytes([1, 26, 1]) + len(header).to_bytes(2, "big") + len(payload).to_bytes(4, "big")
nonce = prefix + seq.to_bytes(8, "big")
sealed = AESGCM(key).encrypt(nonce, payload, pre + header)
print((pre + header + sealed).hex())
print(nonce.hex())
)PY";
  std::istringstream lines(test::run_python(script));
  std::string expected_hex;
  std::string nonce_hex;
  std::getline(lines, expected_hex);
  std::getline(lines, nonce_hex);
  ASSERT_FALSE(expected_hex.empty());
  // Each byte of the number is different, so a swapped byte order would show in the nonce.
  EXPECT_EQ(nonce_hex, "010203040102030405060708");

  std::string payload;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 256; ++i) payload += static_cast<char>(i);
  }
  RecordCipher sender(test_key(), kPeerPrefix, kOwnPrefix, false);
  // The encoder takes its number from this counter, so it must be set first to match the script's
  // seq.
  sender.set_next_send_sequence_for_testing(0x0102030405060708ULL);
  auto ours = encode_record(kStreamMagic, RecordType::Message, Json{{"topic", "a/b"}, {"requestId", "r-7"}},
                            payload, &sender, 1024, 1024);
  ASSERT_TRUE(ours.ok());
  // AES-GCM gives the same output for the same key, nonce, header and payload, so whole records
  // can be compared byte for byte.
  EXPECT_EQ(to_hex(*ours), expected_hex);

  // And the independent record opens here.
  std::string theirs;
  for (std::size_t i = 0; i + 1 < expected_hex.size(); i += 2) {
    theirs += static_cast<char>(std::stoi(expected_hex.substr(i, 2), nullptr, 16));
  }
  RecordCipher receiver(test_key(), kOwnPrefix, kPeerPrefix, false);
  auto opened = decode_record(kStreamMagic, theirs, &receiver, 1024, 1024);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->payload, payload);
  EXPECT_EQ(receiver.last_received_sequence(), 0x0102030405060708ULL);
}

// A 16-byte array compiles as a key argument, so the length is checked at run time, and a wrong
// one ends the process with this message instead of returning an error.
TEST(ProtocolCipherDeath, KeyMustBe32Bytes) {
  const std::array<std::uint8_t, 16> short_key{};
  EXPECT_DEATH(RecordCipher(short_key, kOwnPrefix, kPeerPrefix, false), "32-byte AES key");
}

}  // namespace
}  // namespace zolt::protocol
