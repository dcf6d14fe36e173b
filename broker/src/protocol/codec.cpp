/*
 * Turns records into bytes and back: a fixed prefix with magic, version, type, flag and two
 * big-endian lengths, then a JSON header, the payload and, when encrypted, a tag. Stream readers
 * size a record from its prefix first, then decode the whole of it. Decoding has a general path
 * and a fast path for flat headers, which hands back whatever it cannot take. The encoders all end
 * in append_record_text. Both directions share the RecordCipher, whose sequence numbers travel in
 * the header as "seq".
 */
#include <cstring>

#include "protocol/flat_header.h"
#include "protocol/protocol.h"

namespace zolt::protocol {
namespace {

using Kind = ProtocolError::Kind;

// Plain char may be signed, so without the cast a byte such as 0xFF would widen to -1 and spoil
// the lengths built from it.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// Big-endian: bytes 01 2C give 256 + 44 = 300. The caller must have checked that both bytes exist.
std::size_t read_u16(std::string_view b, std::size_t at) {
  return (std::size_t{byte_at(b, at)} << 8) | byte_at(b, at + 1);
}

// Each shifted byte is widened to size_t first, because a top byte of 0x80 or more shifted by 24
// would not fit an int.
std::size_t read_u32(std::string_view b, std::size_t at) {
  return (std::size_t{byte_at(b, at)} << 24) | (std::size_t{byte_at(b, at + 1)} << 16) |
         (std::size_t{byte_at(b, at + 2)} << 8) | byte_at(b, at + 3);
}

}  // namespace

zolt::Result<Json> parse_json_within_depth(std::string_view text) {
  // Depth is measured on the raw text, so text nested too deeply is refused before any parsing
  // starts.
  if (!json_text_nesting_within(text, kMaxHeaderDepth)) {
    return zolt::Error(fmt::format("JSON nesting exceeds {} levels", kMaxHeaderDepth));
  }
  return parse_json(text);
}

namespace {

// Version, flags and both lengths, the checks a stream reader can make on the prefix alone.
ProtocolStatus check_prefix_fields(std::string_view b, bool check_type, std::size_t max_header,
                                   std::size_t max_payload) {
  // The caller must pass at least kPrefixSize bytes. The first failing test decides the error that
  // is reported.
  if (byte_at(b, 2) != 1) return ProtocolError::unsupported_version(byte_at(b, 2));
  if (check_type && !record_type_from_code(byte_at(b, 3))) {
    return ProtocolError::unknown_record_type(byte_at(b, 3));
  }
  // The flag byte is 0 for plain or 1 for encrypted; any other value is refused, so later code
  // need only compare with 1.
  if (byte_at(b, 4) > 1) return ProtocolError::unknown_flags(byte_at(b, 4));
  if (read_u16(b, 5) > max_header) return ProtocolError(Kind::HeaderTooLarge);
  if (read_u32(b, 7) > max_payload) return ProtocolError(Kind::PayloadTooLarge);
  return ProtocolOk{};
}

// The payload length on the wire leaves out the tag. A 20-byte header with a 100-byte encrypted
// payload gives kPrefixSize + 120 + kTagSize.
std::size_t record_size(std::string_view prefix) {
  return kPrefixSize + read_u16(prefix, 5) + read_u32(prefix, 7) +
         (byte_at(prefix, 4) == 1 ? kTagSize : 0);
}

}  // namespace

ProtocolResult<Json> parse_header(std::string_view text) {
  // Most headers are flat objects; reading those directly skips the general reader's per-byte
  // overhead, the largest single cost of a received record.
  if (auto flat = detail::read_flat_header(text)) return std::move(*flat);
  // The JSON reader is bounded by this scan rather than by the stack.
  if (!json_text_nesting_within(text, kMaxHeaderDepth)) {
    return ProtocolError::invalid_header(
        fmt::format("JSON nesting exceeds {} levels", kMaxHeaderDepth));
  }
  auto parsed = parse_json(text);
  if (!parsed.ok()) return ProtocolError::invalid_header(parsed.error().message());
  return std::move(parsed).value();
}

// Reads bytes 5 and 6 without a length test, so the prefix must already be that long.
std::size_t prefix_header_length(std::string_view prefix) {
  return read_u16(prefix, 5);
}

// Gives the full record size, which tells a stream reader how many bytes to collect. Magic and
// record type are not examined here; decode_record tests both once the record is complete.
ProtocolResult<std::size_t> check_stream_prefix(std::string_view prefix,
                                                std::size_t max_header_bytes,
                                                std::size_t max_payload_bytes) {
  if (prefix.size() < kPrefixSize) return ProtocolError(Kind::InvalidMagic);
  auto status = check_prefix_fields(prefix, false, max_header_bytes, max_payload_bytes);
  if (!status.ok()) return status.error();
  return record_size(prefix);
}

ProtocolResult<Record> decode_record(Magic magic, std::string_view bytes, RecordCipher* cipher,
                                     std::size_t max_header_bytes, std::size_t max_payload_bytes) {
  // The size test comes first because the magic and every prefix field are read by index.
  if (bytes.size() < kPrefixSize || bytes[0] != magic[0] || bytes[1] != magic[1]) {
    return ProtocolError(Kind::InvalidMagic);
  }
  auto status = check_prefix_fields(bytes, true, max_header_bytes, max_payload_bytes);
  if (!status.ok()) return status.error();
  // The length must match exactly, so both truncated records and trailing bytes are refused. It
  // also keeps the slices below within the buffer.
  if (bytes.size() != record_size(bytes)) return ProtocolError(Kind::InvalidCiphertext);

  const bool encrypted = byte_at(bytes, 4) == 1;
  const std::size_t h = read_u16(bytes, 5);
  const std::size_t p = read_u32(bytes, 7);
  const std::string_view prefix = bytes.substr(0, kPrefixSize);
  const std::string_view header_bytes = bytes.substr(kPrefixSize, h);
  const std::string_view body = bytes.substr(kPrefixSize + h, p);

  // The header is parsed before the tag is verified because the nonce depends on its "seq". Its
  // raw bytes are authenticated data, so an altered header still fails in open_record.
  auto header = parse_header(header_bytes);
  if (!header.ok()) return header.error();

  Record record;
  // Dereferencing is sound because check_prefix_fields was asked to check the type above.
  record.record_type = *record_type_from_code(byte_at(bytes, 3));
  record.encrypted = encrypted;
  if (encrypted) {
    if (cipher == nullptr) return ProtocolError(Kind::EncryptionNotReady);
    // Success advances the cipher's replay state, so decoding the same bytes again with this
    // cipher gives InvalidSequence.
    auto plain = cipher->open_record(prefix, header_bytes, header.value(), body,
                                     bytes.substr(kPrefixSize + h + p, kTagSize));
    if (!plain.ok()) return plain.error();
    record.payload = std::move(plain).value();
  } else {
    record.payload.assign(body);
  }
  record.header = std::move(header).value();
  return record;
}

// An empty result means the record was not handled and decode_record should be called; a status is
// the final answer. Empty is returned only before the cipher is used, so falling back never
// presents one record to the replay test twice. The header in out may already have changed by
// then.
std::optional<ProtocolStatus> decode_flat_record(FlatRecord& out, Magic magic,
                                                 std::string_view bytes, RecordCipher* cipher,
                                                 std::size_t max_header_bytes,
                                                 std::size_t max_payload_bytes) {
  // Every check before the header's is decode_record's own, which also answers its failures.
  if (bytes.size() < kPrefixSize || bytes[0] != magic[0] || bytes[1] != magic[1]) return {};
  if (!check_prefix_fields(bytes, true, max_header_bytes, max_payload_bytes).ok()) return {};
  if (bytes.size() != record_size(bytes)) return {};

  const bool encrypted = byte_at(bytes, 4) == 1;
  const std::size_t h = read_u16(bytes, 5);
  const std::size_t p = read_u32(bytes, 7);
  const std::string_view header_bytes = bytes.substr(kPrefixSize, h);
  if (!out.header.read(header_bytes)) return {};
  const FlatHeader::Member* seq = nullptr;
  if (encrypted) {
    seq = out.header.find("seq");
    // Sealed records without a cipher, or without a number the cipher could take, fail there.
    if (cipher == nullptr || seq == nullptr || seq->kind != FlatHeader::Kind::kUnsigned ||
        seq->number == 0)
      return {};
  }

  out.record_type = *record_type_from_code(byte_at(bytes, 3));
  out.encrypted = encrypted;
  const std::string_view body = bytes.substr(kPrefixSize + h, p);
  if (encrypted) {
    auto plain = cipher->open(seq->number, bytes.substr(0, kPrefixSize), header_bytes, body,
                              bytes.substr(kPrefixSize + h + p, kTagSize));
    // A failed open is final and is not left to decode_record. By now out holds the new header and
    // type but still its former payload, so it is usable only when the status is ok.
    if (!plain.ok()) return ProtocolStatus(plain.error());
    out.payload = std::move(plain).value();
  } else {
    out.payload.assign(body);
  }
  return ProtocolStatus(ProtocolOk{});
}

// Appends one record behind whatever out already holds. With a cipher, header_text must already
// carry this same seq, since the receiver builds its nonce from the header, and a seq must not be
// sealed twice under one key. Neither header_text nor payload may point into out, because the
// resize can move its storage.
ProtocolStatus append_record_text(std::string& out, Magic magic, RecordType type,
                                  std::string_view header_text, std::string_view payload,
                                  RecordCipher* cipher, std::uint64_t seq,
                                  std::size_t max_header_bytes, std::size_t max_payload_bytes) {
  const std::size_t h = header_text.size();
  const std::size_t p = payload.size();
  // Besides the caller's limits, the lengths must fit their two-byte and four-byte fields, or the
  // prefix would hold cut-off values.
  if (h > max_header_bytes || h > 0xFFFF) return ProtocolError(Kind::HeaderTooLarge);
  if (p > max_payload_bytes || p > 0xFFFFFFFFULL) return ProtocolError(Kind::PayloadTooLarge);

  const std::size_t base = out.size();
  const std::size_t total = kPrefixSize + h + p + (cipher != nullptr ? kTagSize : 0);
  out.resize(base + total);
  auto* o = reinterpret_cast<std::uint8_t*>(out.data() + base);
  o[0] = static_cast<std::uint8_t>(magic[0]);
  o[1] = static_cast<std::uint8_t>(magic[1]);
  o[2] = 1;
  o[3] = static_cast<std::uint8_t>(type);
  o[4] = cipher != nullptr ? 1 : 0;
  // Lengths are written high byte first, as read_u16 and read_u32 expect: h = 300 becomes 1 and
  // 44.
  o[5] = static_cast<std::uint8_t>(h >> 8);
  o[6] = static_cast<std::uint8_t>(h);
  o[7] = static_cast<std::uint8_t>(p >> 24);
  o[8] = static_cast<std::uint8_t>(p >> 16);
  o[9] = static_cast<std::uint8_t>(p >> 8);
  o[10] = static_cast<std::uint8_t>(p);
  std::memcpy(o + kPrefixSize, header_text.data(), h);
  if (cipher == nullptr) {
    if (p > 0) std::memcpy(o + kPrefixSize + h, payload.data(), p);
  } else {
    // The payload is encrypted on its way into the record: one pass over it, no separate copy.
    const std::string_view written(out.data() + base, total);
    // Prefix and header are passed as authenticated data, so both must be complete in the buffer
    // before this call.
    auto sealed = cipher->seal(
        seq, written.substr(0, kPrefixSize), written.substr(kPrefixSize, h),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), p),
        std::span<std::uint8_t>(o + kPrefixSize + h, p),
        std::span<std::uint8_t, kTagSize>(o + kPrefixSize + h + p, kTagSize));
    if (!sealed.ok()) {
      // Drops only the unfinished record; records appended earlier stay intact.
      out.resize(base);
      return sealed.error();
    }
  }
  return ProtocolOk{};
}

ProtocolStatus append_record(std::string& out, Magic magic, RecordType type, Json header,
                             std::string_view payload, RecordCipher* cipher,
                             std::size_t max_header_bytes, std::size_t max_payload_bytes) {
  std::uint64_t seq = 0;
  if (cipher != nullptr) {
    // The number is used up even if a later step fails. The resulting gap is harmless to the
    // receiver, which accepts any higher number.
    auto taken = cipher->take_send_sequence();
    if (!taken.ok()) return taken.error();
    seq = taken.value();
    if (!header.is_object()) return ProtocolError::invalid_header("ZOLT header must be object");
    // Replaces any "seq" the caller supplied. This has to happen before the header is serialised,
    // as that text is what gets sent and authenticated.
    header["seq"] = seq;
  }
  auto text = write_compact_json(header);
  if (!text.ok()) return ProtocolError::invalid_header(text.error().joined());
  return append_record_text(out, magic, type, text.value(), payload, cipher, seq, max_header_bytes,
                            max_payload_bytes);
}

ProtocolStatus encode_record_text_into(std::string& out, Magic magic, RecordType type,
                                       std::string_view header_text, std::string_view payload,
                                       RecordCipher* cipher, std::uint64_t seq,
                                       std::size_t max_header_bytes,
                                       std::size_t max_payload_bytes) {
  // Earlier content is discarded, so header_text and payload must not be views into out.
  out.clear();
  return append_record_text(out, magic, type, header_text, payload, cipher, seq, max_header_bytes,
                            max_payload_bytes);
}

ProtocolStatus encode_record_into(std::string& out, Magic magic, RecordType type, Json header,
                                  std::string_view payload, RecordCipher* cipher,
                                  std::size_t max_header_bytes, std::size_t max_payload_bytes) {
  out.clear();
  return append_record(out, magic, type, std::move(header), payload, cipher, max_header_bytes,
                       max_payload_bytes);
}

// Returns the record in a new string; callers that keep a buffer for reuse can call
// encode_record_into instead.
ProtocolResult<std::string> encode_record(Magic magic, RecordType type, Json header,
                                          std::string_view payload, RecordCipher* cipher,
                                          std::size_t max_header_bytes,
                                          std::size_t max_payload_bytes) {
  std::string out;
  auto status = encode_record_into(out, magic, type, std::move(header), payload, cipher,
                                   max_header_bytes, max_payload_bytes);
  if (!status.ok()) return status.error();
  return out;
}

std::string_view record_type_name(RecordType type) {
  switch (type) {
    case RecordType::Hello:
      return "Hello";
    case RecordType::HelloAck:
      return "HelloAck";
    case RecordType::Auth:
      return "Auth";
    case RecordType::AuthOk:
      return "AuthOk";
    case RecordType::AuthError:
      return "AuthError";
    case RecordType::KeyRequest:
      return "KeyRequest";
    case RecordType::Key:
      return "Key";
    case RecordType::Ping:
      return "Ping";
    case RecordType::Pong:
      return "Pong";
    case RecordType::Error:
      return "Error";
    case RecordType::Close:
      return "Close";
    case RecordType::Subscribe:
      return "Subscribe";
    case RecordType::SubAck:
      return "SubAck";
    case RecordType::Unsubscribe:
      return "Unsubscribe";
    case RecordType::UnsubAck:
      return "UnsubAck";
    case RecordType::Publish:
      return "Publish";
    case RecordType::PubAck:
      return "PubAck";
    case RecordType::Message:
      return "Message";
    case RecordType::MsgAck:
      return "MsgAck";
    case RecordType::Gap:
      return "Gap";
    case RecordType::UdpBind:
      return "UdpBind";
    case RecordType::UdpBindAck:
      return "UdpBindAck";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an unchecked
  // integer.
  return "Unknown";
}

// The codes have gaps: 11 and 20 convert, while 0, 12 to 19, 29 to 39 and anything above 41 give
// nullopt. A new record type needs its code admitted here as well as a name above, or decoding
// will refuse it.
std::optional<RecordType> record_type_from_code(std::uint8_t code) {
  if ((code >= 1 && code <= 11) || (code >= 20 && code <= 28) || code == 40 || code == 41) {
    return static_cast<RecordType>(code);
  }
  return std::nullopt;
}

}  // namespace zolt::protocol
