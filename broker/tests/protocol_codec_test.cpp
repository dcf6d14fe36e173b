/*
 * Pins down the record format byte by byte, without and with encryption. Hand-built records go
 * into decode_record to show which check answers first and with what text, and encode_record and
 * its buffer-reusing and appending variants are compared with the same hand-built bytes. Where a
 * cipher takes part, its counters are read after failures as well as successes, because a failed
 * call may or may not have consumed a number. The remaining tests cover the length check on a
 * record's first bytes and the forms in which errors are reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "protocol/protocol.h"

namespace zolt::protocol {
namespace {

using Kind = ProtocolError::Kind;

// Deliberately small and equal, so a test can stand exactly on a limit or one byte over it. Both
// are inclusive.
constexpr std::size_t kMaxHeader = 1024;
constexpr std::size_t kMaxPayload = 1024;

std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

constexpr RecordCipher::Prefix kClientPrefix{1, 2, 3, 4};
constexpr RecordCipher::Prefix kServerPrefix{5, 6, 7, 8};

// The two ciphers share the key and have mirrored prefixes, so what one seals the other opens.
// Each call returns a new cipher with its counters at the start, so a test that needs continuing
// numbers must keep its own instance.
RecordCipher server_cipher() {
  return RecordCipher(test_key(), kServerPrefix, kClientPrefix, false);
}
RecordCipher client_cipher() {
  return RecordCipher(test_key(), kClientPrefix, kServerPrefix, false);
}

// A record built byte by byte, lengths as announced (which need not match the contents).
std::string raw_record(std::string_view magic, std::uint8_t version, std::uint8_t type,
                       std::uint8_t flags, std::size_t h, std::size_t p, std::string_view body) {
  // With the two-byte magic this makes an 11-byte prefix; lengths are written high byte first, so
  // h = 1025 becomes 04 01. The lengths are not compared with the body, which lets a case announce
  // 1025 bytes and send none.
  std::string out(magic);
  out += static_cast<char>(version);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(h >> 8);
  out += static_cast<char>(h & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((p >> shift) & 0xFF);
  out += body;
  return out;
}

// An unencrypted record with true lengths. Type 8 is a ping, so this also serves as the expected
// output when pings are encoded.
std::string plain(std::string_view header, std::string_view payload, std::uint8_t type = 8) {
  return raw_record("ZQ", 1, type, 0, header.size(), payload.size(),
                    std::string(header) + std::string(payload));
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  // A trailing '*' means that only the text before it must match, for messages that end in the
  // JSON reader's own wording.
  std::string expected;  // the error's text, or "" for success
};

// The order is magic, version, type, flags, header limit, payload limit, total length, JSON, then
// the cipher. The cases named "before" break two checks at once, so they fail if the order
// changes. For example, version 0 with type 12 and flags 2 must report the version.
TEST(ProtocolCodec, DecodeChecksRunInOrderWithTheirTexts) {
  // The two quotes bring this to 1025 bytes of valid JSON, so the limit alone can refuse it.
  const std::string header_1025 = "\"" + std::string(1023, 'x') + "\"";
  const std::string payload_1025(1025, 'p');
  const DecodeCase cases[] = {
      {"ten bytes with the right magic", std::string("ZQ\x01\x08\x00\x00\x02\x00\x00\x00", 10),
       "invalid ZOLT magic"},
      {"the datagram magic on the stream", raw_record("ZU", 1, 8, 0, 2, 0, "{}"),
       "invalid ZOLT magic"},
      {"short buffer of nonsense", "Z", "invalid ZOLT magic"},
      {"version 2", raw_record("ZQ", 2, 8, 0, 2, 0, "{}"), "unsupported ZOLT version 2"},
      {"version before type", raw_record("ZQ", 0, 12, 2, 2, 0, "{}"), "unsupported ZOLT version 0"},
      {"type 12", raw_record("ZQ", 1, 12, 0, 2, 0, "{}"), "unknown ZOLT record type 12"},
      {"type 0", raw_record("ZQ", 1, 0, 0, 2, 0, "{}"), "unknown ZOLT record type 0"},
      {"type 29", raw_record("ZQ", 1, 29, 0, 2, 0, "{}"), "unknown ZOLT record type 29"},
      {"type 42", raw_record("ZQ", 1, 42, 0, 2, 0, "{}"), "unknown ZOLT record type 42"},
      {"type before flags", raw_record("ZQ", 1, 255, 2, 2, 0, "{}"),
       "unknown ZOLT record type 255"},
      {"flags 2", raw_record("ZQ", 1, 8, 2, 2, 0, "{}"), "unknown required ZOLT flags 0x2"},
      {"flags 255", raw_record("ZQ", 1, 8, 255, 2, 0, "{}"), "unknown required ZOLT flags 0xff"},
      {"flags before lengths", raw_record("ZQ", 1, 8, 16, 1025, 0, ""),
       "unknown required ZOLT flags 0x10"},
      {"header one over the limit", plain(header_1025, ""), "header exceeds ZOLT limit"},
      {"header before payload", raw_record("ZQ", 1, 8, 0, 1025, 1025, ""),
       "header exceeds ZOLT limit"},
      {"payload one over the limit", plain("{}", payload_1025), "payload exceeds ZOLT limit"},
      {"plain record with 16 extra bytes", plain("{}", "") + std::string(16, 't'),
       "invalid ZOLT encrypted record"},
      {"encrypted record without its tag", raw_record("ZQ", 1, 8, 1, 2, 0, "{}"),
       "invalid ZOLT encrypted record"},
      {"truncated payload", raw_record("ZQ", 1, 8, 0, 2, 5, "{}abc"),
       "invalid ZOLT encrypted record"},
      {"length before JSON", raw_record("ZQ", 1, 8, 0, 2, 1, "{x"),
       "invalid ZOLT encrypted record"},
      {"encrypted without a cipher", raw_record("ZQ", 1, 8, 1, 2, 0, "{}" + std::string(16, 't')),
       "encrypted ZOLT record received before key setup"},
      {"JSON before the key check", raw_record("ZQ", 1, 8, 1, 2, 0, "{x" + std::string(16, 't')),
       "invalid ZOLT JSON header: *"},
  };
  for (const auto& c : cases) {
    // No cipher is passed, so an encrypted record that clears every earlier check ends at the key
    // setup error.
    auto result = decode_record(kStreamMagic, c.bytes, nullptr, kMaxHeader, kMaxPayload);
    ASSERT_FALSE(result.ok()) << c.name;
    const std::string text = result.error().message();
    if (c.expected.back() == '*') {
      EXPECT_EQ(text.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u)
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.name;
    }
  }
}

// The header is 1022 characters plus two quotes, 1024 bytes in all. It is a bare JSON string: an
// unencrypted record may carry any JSON value as its header, not just an object.
TEST(ProtocolCodec, DecodeAcceptsBothLimitsExactly) {
  const std::string header_1024 = "\"" + std::string(1022, 'x') + "\"";
  auto at_limit = decode_record(kStreamMagic, plain(header_1024, std::string(1024, 'p')), nullptr,
                                kMaxHeader, kMaxPayload);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_EQ(at_limit->payload.size(), 1024u);
  EXPECT_EQ(at_limit->header, Json(std::string(1022, 'x')));
}

TEST(ProtocolCodec, DecodeHeaderValues) {
  // The empty text is no JSON value.
  auto empty = decode_record(kStreamMagic, raw_record("ZQ", 1, 1, 0, 0, 0, ""), nullptr, kMaxHeader,
                             kMaxPayload);
  // A header length of zero passes the length checks and fails only in the JSON reader, so the
  // error carries the reader's text as its cause.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), Kind::InvalidHeader);
  ASSERT_TRUE(empty.error().cause().has_value());
  EXPECT_EQ(empty.error().to_error().causes().size(), 1u);

  auto hello = decode_record(kStreamMagic, plain("{}", "", 1), nullptr, kMaxHeader, kMaxPayload);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->record_type, RecordType::Hello);
  EXPECT_FALSE(hello->encrypted);
  EXPECT_EQ(hello->header, Json::object());

  // The caller names the magic it expects, so the datagram form decodes when asked for. The
  // payload starts right after the two announced header bytes.
  auto array = decode_record(kDatagramMagic, raw_record("ZU", 1, 8, 0, 2, 3, "[]abc"), nullptr,
                             kMaxHeader, kMaxPayload);
  ASSERT_TRUE(array.ok());
  EXPECT_TRUE(array->header.is_array());
  EXPECT_EQ(array->payload, "abc");

  // A second value after the first, a trailing comma, and a byte that is not valid UTF-8: the
  // header must be exactly one strict JSON value.
  for (const char* bad : {"{} {}", "{\"a\":1,}", "\"\xff\""}) {
    auto r = decode_record(kStreamMagic, plain(bad, ""), nullptr, kMaxHeader, kMaxPayload);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), Kind::InvalidHeader) << bad;
  }
  // Whitespace around the value is accepted, and it counts towards the announced header length.
  auto spaced =
      decode_record(kStreamMagic, plain(" \n{\"a\":1}\t ", ""), nullptr, kMaxHeader, kMaxPayload);
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->header["a"], 1);
}

// A malformed header is described by its kind and byte position; the reader's own text would
// quote the bytes it last read, here a password.
TEST(ProtocolCodec, HeaderFaultTextsNeverQuoteTheHeader) {
  const std::string pw = "Tr0ub4dor-zq-secret";
  // This text is 62 bytes long: 43 up to the opening quote of the password and 19 of password.
  // Positions below count from 1, so a bad byte straight after it is byte 63, and the unterminated
  // string is reported there too, one past the end.
  const std::string auth = "{\"clientId\":\"c\",\"username\":\"u\",\"password\":\"" + pw;
  struct Case {
    const char* name;
    std::string header;
    const char* text;
  };
  const Case cases[] = {
      {"trailing bytes", auth + "\"}" + pw,
       "invalid ZOLT JSON header: parse error at byte 65: syntax error while parsing value - "
       "invalid literal"},
      {"control character", auth + "\t\"}",
       "invalid ZOLT JSON header: parse error at byte 63: syntax error while parsing value - "
       "invalid string: unescaped control character"},
      {"invalid UTF-8", auth + "\xff\"}",
       "invalid ZOLT JSON header: parse error at byte 63: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte"},
      {"unterminated string", auth,
       "invalid ZOLT JSON header: parse error at byte 63: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"bad escape", auth + "\\q\"}",
       "invalid ZOLT JSON header: parse error at byte 64: syntax error while parsing value - "
       "invalid string: forbidden character after backslash"},
      {"number overflow", auth + "\",\"n\":1e999}",
       "invalid ZOLT JSON header: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = decode_record(kStreamMagic, plain(c.header, ""), nullptr, kMaxHeader, kMaxPayload);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    // Only the first six characters are searched for, so a partly quoted password is caught as
    // well. The joined chain and the debug form are checked too, since the cause could leak what
    // the main message leaves out.
    EXPECT_EQ(r.error().to_error().joined().find(pw.substr(0, 6)), std::string::npos) << c.name;
    EXPECT_EQ(r.error().debug().find(pw.substr(0, 6)), std::string::npos) << c.name;
  }
}

// Nesting of 128 is the deepest accepted; 129 is refused as an ordinary header error. The header
// limit is raised to 65535 here, so size does not decide these cases.
TEST(ProtocolCodec, DeepHeaderIsAnErrorNotAStackOverflow) {
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(decode_record(kStreamMagic, plain(at_limit, ""), nullptr, 65535, 16).ok());

  const std::string over = std::string(129, '[') + std::string(129, ']');
  auto r = decode_record(kStreamMagic, plain(over, ""), nullptr, 65535, 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::InvalidHeader);

  // Brackets inside strings are text, not nesting.
  const std::string quoted = "{\"k\":\"" + std::string(1000, '[') + "\\\"\"}";
  EXPECT_TRUE(decode_record(kStreamMagic, plain(quoted, ""), nullptr, 65535, 16).ok());

  // 65535 is the longest header the two-byte length field can announce, hence the largest number
  // of opening brackets one record can bring.
  const std::string huge(65535, '{');
  auto deep = decode_record(kStreamMagic, plain(huge, ""), nullptr, 65535, 16);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), Kind::InvalidHeader);
}

TEST(ProtocolCodec, EncodesAPlainPing) {
  auto bytes = encode_record(kStreamMagic, RecordType::Ping, Json{{"requestId", "1"}}, "", nullptr,
                             kMaxHeader, kMaxPayload);
  ASSERT_TRUE(bytes.ok());
  // 11 bytes of prefix and 17 of header, which is the 0x11 in the length field below. An
  // unencrypted record has no tag.
  ASSERT_EQ(bytes->size(), 28u);
  EXPECT_EQ(bytes->substr(0, 11), std::string("\x5A\x51\x01\x08\x00\x00\x11\x00\x00\x00\x00", 11));
  EXPECT_EQ(bytes->substr(11), "{\"requestId\":\"1\"}");
}

// The cipher's number goes in before the keys are written in sorted order, so the bytes do not
// depend on how the caller filled the object. A caller's own seq is overwritten, since the
// receiver builds the nonce from this field.
TEST(ProtocolCodec, EncodeSortsKeysAndSetsTheSequence) {
  Json header = Json::object();
  header["b"] = 2;
  header["a"] = "x";
  header["seq"] = 99;  // replaced by the cipher's number
  auto cipher = server_cipher();
  auto bytes = encode_record(kStreamMagic, RecordType::Message, header, "payload", &cipher,
                             kMaxHeader, kMaxPayload);
  ASSERT_TRUE(bytes.ok());
  const std::string expected_header = "{\"a\":\"x\",\"b\":2,\"seq\":1}";
  EXPECT_EQ(static_cast<std::uint8_t>((*bytes)[4]), 1u);
  EXPECT_EQ(bytes->substr(11, expected_header.size()), expected_header);
  // 11 + 23 + 7 + 16 = 57: the prefix, the header with seq, a ciphertext as long as the payload,
  // and the tag.
  EXPECT_EQ(bytes->size(), 11 + expected_header.size() + 7 + 16);
  EXPECT_EQ(cipher.next_send_sequence(), 2u);
}

TEST(ProtocolCodec, EncodeFailuresAndTheSpentSequence) {
  auto cipher = server_cipher();
  auto not_object = encode_record(kStreamMagic, RecordType::Pong, Json::array(), "", &cipher,
                                  kMaxHeader, kMaxPayload);
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().kind(), Kind::InvalidHeader);
  EXPECT_EQ(not_object.error().cause(), "ZOLT header must be object");
  EXPECT_EQ(not_object.error().message(), "invalid ZOLT JSON header: ZOLT header must be object");
  // The failed call still used up number 1. A skipped number does no harm, because receivers
  // accept gaps, whereas a number used twice would repeat a nonce.
  EXPECT_EQ(cipher.next_send_sequence(), 2u);

  // Without a cipher any JSON value is written.
  EXPECT_TRUE(encode_record(kStreamMagic, RecordType::Pong, Json::array(), "", nullptr, kMaxHeader,
                            kMaxPayload)
                  .ok());

  // Text that is not valid UTF-8 cannot be written as JSON; it comes back as an error result, not
  // as an exception.
  auto bad_utf8 = encode_record(kStreamMagic, RecordType::Pong, Json{{"a", "\xff"}}, "", nullptr,
                                kMaxHeader, kMaxPayload);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind(), Kind::InvalidHeader);

  // {"a":"xxx..."} is 8 bytes plus the text.
  const Json at_limit{{"a", std::string(kMaxHeader - 8, 'x')}};
  EXPECT_TRUE(encode_record(kStreamMagic, RecordType::Pong, at_limit, std::string(kMaxPayload, 'p'),
                            nullptr, kMaxHeader, kMaxPayload)
                  .ok());
  // One byte over in the header, and the payload is over as well: the header is checked first, as
  // in decoding.
  const Json over{{"a", std::string(kMaxHeader - 7, 'x')}};
  auto header_big =
      encode_record(kStreamMagic, RecordType::Pong, over, std::string(kMaxPayload + 1, 'p'),
                    nullptr, kMaxHeader, kMaxPayload);
  ASSERT_FALSE(header_big.ok());
  EXPECT_EQ(header_big.error().kind(), Kind::HeaderTooLarge);
  // The cipher adds ,"seq":2 to the header, 8 bytes, so the header limit is raised by 8 and only
  // the payload is too large. The number is taken before the sizes are checked, which moves the
  // counter from 2 to 3.
  auto payload_big =
      encode_record(kStreamMagic, RecordType::Pong, at_limit, std::string(kMaxPayload + 1, 'p'),
                    &cipher, kMaxHeader + 8, kMaxPayload);
  ASSERT_FALSE(payload_big.ok());
  EXPECT_EQ(payload_big.error().kind(), Kind::PayloadTooLarge);
  EXPECT_EQ(cipher.next_send_sequence(), 3u);

  cipher.set_next_send_sequence_for_testing(UINT64_MAX);
  auto exhausted = encode_record(kStreamMagic, RecordType::Pong, Json::object(), "", &cipher,
                                 kMaxHeader, kMaxPayload);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().kind(), Kind::InvalidSequence);
  // The counter stays at its end, so every later attempt fails in the same way.
  EXPECT_EQ(cipher.next_send_sequence(), UINT64_MAX);
}

// The second call replaces the first record instead of adding to it. Being shorter, it fits the
// storage already allocated, and the unchanged data pointer shows that no new buffer was made.
TEST(ProtocolCodec, EncodeIntoReusesTheCallersBuffer) {
  std::string out;
  ASSERT_TRUE(encode_record_into(out, kStreamMagic, RecordType::Ping, Json::object(),
                                 std::string(500, 'p'), nullptr, kMaxHeader, kMaxPayload)
                  .ok());
  EXPECT_EQ(out.size(), 11u + 2 + 500);
  const auto* storage = out.data();
  ASSERT_TRUE(encode_record_into(out, kStreamMagic, RecordType::Ping, Json::object(), "q", nullptr,
                                 kMaxHeader, kMaxPayload)
                  .ok());
  EXPECT_EQ(out, plain("{}", "q"));
  EXPECT_EQ(out.data(), storage);
}

// A writer appends a batch into one buffer: each record lands after what is there, and one that
// fails leaves the records before it exactly as they were.
TEST(ProtocolCodec, AppendAddsARecordOrNothing) {
  std::string out = plain("{}", "first");
  const std::string before = out;
  ASSERT_TRUE(append_record(out, kStreamMagic, RecordType::Ping, Json::object(), "q", nullptr,
                            kMaxHeader, kMaxPayload)
                  .ok());
  EXPECT_EQ(out, before + plain("{}", "q"));
  const std::string two = out;
  // The payload of 8 bytes breaks a limit of 4. Whatever was written for this record must be taken
  // back, which the comparison with the saved copy below checks for both failures.
  EXPECT_EQ(append_record(out, kStreamMagic, RecordType::Ping, Json::object(), "too long", nullptr,
                          kMaxHeader, 4)
                .error()
                .kind(),
            Kind::PayloadTooLarge);
  // This variant takes the header as finished text: 40 blanks against a limit of 39.
  EXPECT_EQ(append_record_text(out, kStreamMagic, RecordType::Ping, std::string(40, ' '), "",
                               nullptr, 0, 39, kMaxPayload)
                .error()
                .kind(),
            Kind::HeaderTooLarge);
  EXPECT_EQ(out, two);
  // Sealed after what is there: it opens from its own bytes.
  auto server = server_cipher();
  auto client = client_cipher();
  ASSERT_TRUE(append_record(out, kStreamMagic, RecordType::Message, Json::object(), "sealed",
                            &server, kMaxHeader, kMaxPayload)
                  .ok());
  // Only the bytes after the earlier records are passed on. Had the seal covered the buffer from
  // its beginning, the tag would not verify here.
  auto opened = decode_record(kStreamMagic, std::string_view(out).substr(two.size()), &client,
                              kMaxHeader, kMaxPayload);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->payload, "sealed");
}

TEST(ProtocolCodec, SealedRecordsOpenOnTheOtherSideOnly) {
  auto server = server_cipher();
  auto client = client_cipher();
  const Json header{{"topic", "a/b"}, {"requestId", "r1"}};
  const std::string payload = "hello, subscriber";
  auto sealed = encode_record(kStreamMagic, RecordType::Message, header, payload, &server,
                              kMaxHeader, kMaxPayload);
  ASSERT_TRUE(sealed.ok());
  // The payload must not appear in clear; the header does stay readable, and the tampering below
  // relies on that.
  EXPECT_EQ(sealed->find(payload), std::string::npos);

  // The header length is read back from bytes 5 and 6 because the encoder added seq, so the length
  // of the caller's JSON would be wrong.
  const std::size_t h =
      (static_cast<std::uint8_t>((*sealed)[5]) << 8) | static_cast<std::uint8_t>((*sealed)[6]);
  const std::size_t header_at = 11 + sealed->substr(11, h).find("a/b");
  struct Tamper {
    const char* name;
    std::size_t offset;
    // 0 means flip the lowest bit of the byte that is there; any other value is written in its
    // place.
    char replacement;
  };
  // Changing a/b to c/b keeps the JSON valid and the number the same, so nothing but the tag can
  // notice it. This proves that the header is authenticated although it is not encrypted.
  const Tamper tampers[] = {
      {"ciphertext byte", 11 + h + 3, 0},
      {"tag byte", sealed->size() - 1, 0},
      {"header byte, still valid JSON with the same seq", header_at, 'c'},
  };
  for (const auto& t : tampers) {
    std::string bytes = *sealed;
    bytes[t.offset] =
        t.replacement == 0 ? static_cast<char>(bytes[t.offset] ^ 0x01) : t.replacement;
    auto r = decode_record(kStreamMagic, bytes, &client, kMaxHeader, kMaxPayload);
    ASSERT_FALSE(r.ok()) << t.name;
    EXPECT_EQ(r.error().kind(), Kind::InvalidCiphertext) << t.name;
    // The same client is used for each attempt and for the genuine record at the end. If a forgery
    // advanced its counter to 1, the genuine record with number 1 would be refused as a replay.
    EXPECT_EQ(client.last_received_sequence(), 0u) << t.name;
  }

  // The key is right but the expected sender prefix is not, so the nonce differs and the tag
  // fails. The prefix itself is not carried in the record, so the fault shows as bad ciphertext.
  RecordCipher wrong_prefix(test_key(), kClientPrefix, RecordCipher::Prefix{9, 9, 9, 9}, false);
  auto r = decode_record(kStreamMagic, *sealed, &wrong_prefix, kMaxHeader, kMaxPayload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::InvalidCiphertext);

  auto opened = decode_record(kStreamMagic, *sealed, &client, kMaxHeader, kMaxPayload);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->encrypted);
  EXPECT_EQ(opened->record_type, RecordType::Message);
  EXPECT_EQ(opened->payload, payload);
  EXPECT_EQ(opened->header["seq"], 1);
  EXPECT_EQ(opened->header["topic"], "a/b");
  EXPECT_EQ(client.last_received_sequence(), 1u);

  // A plain record still decodes while a cipher is installed.
  EXPECT_TRUE(decode_record(kStreamMagic, plain("{}", ""), &client, kMaxHeader, kMaxPayload).ok());
}

// A stream reader can learn from the first 11 bytes how long the whole record is, before any of
// the body has arrived. The total includes the prefix, and the 16-byte tag when the encrypted flag
// is set: lengths 2 and 3 give 11 + 2 + 3 = 16 for an unencrypted record. A bad version, flag or
// length is refused at this point.
TEST(ProtocolCodec, StreamPrefixCheck) {
  struct Case {
    std::string prefix;
    std::string expected;  // "" for success
    std::size_t total;
  };
  const Case cases[] = {
      {raw_record("XX", 1, 99, 0, 2, 3, ""), "", 16},  // magic and type are the decoder's business
      {raw_record("ZQ", 1, 8, 1, 1024, 1024, ""), "", 11 + 1024 + 1024 + 16},
      {raw_record("ZQ", 2, 8, 0, 0, 0, ""), "unsupported ZOLT version 2", 0},
      {raw_record("ZQ", 1, 8, 2, 0, 0, ""), "unknown required ZOLT flags 0x2", 0},
      {raw_record("ZQ", 1, 8, 0, 1025, 0, ""), "header exceeds ZOLT limit", 0},
      {raw_record("ZQ", 1, 8, 0, 0, 1025, ""), "payload exceeds ZOLT limit", 0},
  };
  for (const auto& c : cases) {
    auto r = check_stream_prefix(c.prefix, kMaxHeader, kMaxPayload);
    if (c.expected.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.total);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
  // The length is returned as announced, without a limit: 0x1234 is 4660, well over kMaxHeader.
  // Its two bytes differ, so reading them in the wrong order would show.
  EXPECT_EQ(prefix_header_length(raw_record("ZQ", 1, 8, 0, 0x1234, 0, "")), 0x1234u);
}

TEST(ProtocolCodec, ErrorForms) {
  EXPECT_EQ(ProtocolError::unknown_flags(2).debug(), "UnknownFlags(2)");
  EXPECT_EQ(ProtocolError::unsupported_version(2).debug(), "UnsupportedVersion(2)");
  EXPECT_EQ(ProtocolError(Kind::InvalidMagic).debug(), "InvalidMagic");
  EXPECT_EQ(ProtocolError::invalid_header("boom").debug(), "InvalidHeader(boom)");
  EXPECT_EQ(ProtocolError(Kind::InvalidKeyAgreement).message(),
            "invalid ZOLT AES-only key agreement material");
  EXPECT_EQ(ProtocolError(Kind::InvalidSequence).message(),
            "ZOLT sequence is missing, replayed, or out of order");
  EXPECT_EQ(ProtocolError(Kind::InvalidCiphertext).code(), 9);
  // The cause is both part of the main message and an entry of its own, so the chain holds two
  // texts.
  const auto chain = ProtocolError::invalid_header("boom").to_error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "invalid ZOLT JSON header: boom");
  EXPECT_EQ(chain[1], "boom");
  EXPECT_EQ(record_type_name(RecordType::UdpBindAck), "UdpBindAck");
  // Every possible byte is tried. A known code must convert back to itself and have a name, and
  // the fixed total makes this test fail when a type is added or removed without updating it.
  int types = 0;
  for (int code = 0; code < 256; ++code) {
    auto t = record_type_from_code(static_cast<std::uint8_t>(code));
    if (t) {
      ++types;
      EXPECT_EQ(static_cast<int>(*t), code);
      EXPECT_NE(record_type_name(*t), "Unknown");
    }
  }
  EXPECT_EQ(types, 22);
}

}  // namespace
}  // namespace zolt::protocol
