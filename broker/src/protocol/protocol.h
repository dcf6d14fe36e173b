// ZOLT/1 records: the wire codec and AES-256-GCM record sealing.
//
// A record is an 11-byte prefix (magic, version 1, type, flags, header length, payload length), a
// JSON header, an opaque payload and, when sealed, a 16-byte tag. decode_record checks a complete
// record and opens it with the channel's RecordCipher; encode_record writes one, sealing it when a
// cipher is given. The codec keeps no state and takes no locks: a cipher is mutated by both, so the
// caller serialises every use of one cipher (the session's cipher slot lock). Nothing here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zolt::protocol {

inline constexpr std::size_t kPrefixSize = 11;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxHeaderDepth = kMaxJsonDepth;

// Two magic bytes: "ZQ" on TCP and TLS, "ZU" on UDP.
using Magic = std::array<char, 2>;
inline constexpr Magic kStreamMagic{'Z', 'Q'};
inline constexpr Magic kDatagramMagic{'Z', 'U'};

enum class RecordType : std::uint8_t {
  Hello = 1,
  HelloAck = 2,
  Auth = 3,
  AuthOk = 4,
  AuthError = 5,
  KeyRequest = 6,
  Key = 7,
  Ping = 8,
  Pong = 9,
  Error = 10,
  Close = 11,
  Subscribe = 20,
  SubAck = 21,
  Unsubscribe = 22,
  UnsubAck = 23,
  Publish = 24,
  PubAck = 25,
  Message = 26,
  MsgAck = 27,
  Gap = 28,
  UdpBind = 40,
  UdpBindAck = 41,
};

// The type's name ("HelloAck"), also its text form in messages.
std::string_view record_type_name(RecordType type);
// The record type of a code byte, or none for a code that is not a record type.
std::optional<RecordType> record_type_from_code(std::uint8_t code);

// The codec's error. message() is the fixed text; InvalidHeader carries the JSON error as cause.
class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMagic = 0,
    UnsupportedVersion = 1,
    UnknownRecordType = 2,
    UnknownFlags = 3,
    HeaderTooLarge = 4,
    PayloadTooLarge = 5,
    InvalidHeader = 6,
    EncryptionNotReady = 7,
    InvalidSequence = 8,
    InvalidCiphertext = 9,
    InvalidKeyAgreement = 10,
  };

  explicit ProtocolError(Kind kind) : kind_(kind) {}
  static ProtocolError unsupported_version(std::uint8_t v) { return {Kind::UnsupportedVersion, v}; }
  static ProtocolError unknown_record_type(std::uint8_t t) { return {Kind::UnknownRecordType, t}; }
  static ProtocolError unknown_flags(std::uint8_t f) { return {Kind::UnknownFlags, f}; }
  static ProtocolError invalid_header(std::string json_error);

  Kind kind() const { return kind_; }
  int code() const { return static_cast<int>(kind_); }
  // The byte carried by UnsupportedVersion, UnknownRecordType and UnknownFlags; 0 otherwise.
  std::uint8_t byte() const { return byte_; }
  // The JSON error of InvalidHeader; none for the other kinds.
  std::optional<std::string> cause() const;
  // "unsupported ZOLT version 2", "invalid ZOLT JSON header: ...", ...
  std::string message() const;
  // The variant name, with the carried value in parentheses for kinds 1, 2, 3 and 6.
  std::string debug() const;
  // As an error chain: the cause (when any) beneath the message.
  zolt::Error to_error() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  ProtocolError(Kind kind, std::uint8_t byte) : kind_(kind), byte_(byte) {}
  Kind kind_;
  std::uint8_t byte_ = 0;
  std::string json_error_;
};

// A value or a ProtocolError.
template <typename T>
using ProtocolResult = zolt::Result<T, ProtocolError>;

struct ProtocolOk {};
using ProtocolStatus = ProtocolResult<ProtocolOk>;

// A decoded record. The header is any JSON value (the broker always writes an object); an
// encrypted record's header still holds "seq". The payload is the opened plaintext.
struct Record {
  RecordType record_type = RecordType::Hello;
  bool encrypted = false;
  Json header;
  std::string payload;
};

// A header that is one flat JSON object of short plain texts, unsigned integers, booleans and
// nulls, read in place: its members are views into the text, which must outlive it. Any other
// header is declined, and is read as Json instead; what a FlatHeader says about a member is what
// that Json would say.
class FlatHeader {
 public:
  enum class Kind : std::uint8_t { kString, kUnsigned, kTrue, kFalse, kNull };
  struct Member {
    std::string_view key;
    std::string_view text;  // kString
    std::uint64_t number;   // kUnsigned
    Kind kind;
  };
  static constexpr std::size_t kMaxMembers = 16;

  FlatHeader() = default;
  // Only the members read are copied.
  FlatHeader(const FlatHeader& other);
  FlatHeader& operator=(const FlatHeader& other);

  // Reads `text` into this header; false, and the header empty, when it is not of that form.
  bool read(std::string_view text);
  // The member named `key` (the last one when it repeats), or null.
  const Member* find(std::string_view key) const;
  // The object the general reader gives for the same text.
  Json to_json() const;

 private:
  // Left uninitialised: only the first size_ are ever read, and a header is read per record.
  std::array<Member, kMaxMembers> members_;
  std::size_t size_ = 0;
};

// A record whose header was read as a FlatHeader, viewing the bytes it was decoded from.
struct FlatRecord {
  RecordType record_type = RecordType::Hello;
  bool encrypted = false;
  FlatHeader header;
  std::string payload;
};

// The AES-256-GCM state of one channel (stream or datagram) of a session. Seals with the nonce
// send_prefix || seq (big-endian) and opens with receive_prefix || seq. The stream rule accepts
// only rising numbers; the datagram rule accepts each number once within 64 below the highest.
// Receive state changes only after a tag verifies. Not thread-safe: callers hold its slot's lock.
class RecordCipher {
 public:
  using Prefix = std::array<std::uint8_t, 4>;
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::uint64_t kWindow = 64;

  // Aborts with "32-byte AES key" when `key` is not 32 bytes (a programming error).
  RecordCipher(std::span<const std::uint8_t> key, Prefix send_prefix, Prefix receive_prefix,
               bool datagram);
  ~RecordCipher();
  RecordCipher(RecordCipher&& other) noexcept;
  RecordCipher& operator=(RecordCipher&& other) noexcept;
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  bool datagram() const { return datagram_; }
  const Prefix& send_prefix() const { return send_prefix_; }
  const Prefix& receive_prefix() const { return receive_prefix_; }
  std::uint64_t next_send_sequence() const { return next_send_sequence_; }
  std::uint64_t last_received_sequence() const { return last_received_sequence_; }
  std::uint64_t highest_received_sequence() const { return highest_received_sequence_; }
  // The accepted numbers still inside the datagram window, ascending.
  std::vector<std::uint64_t> received_window() const;

  // Spends the next send number; InvalidSequence (and nothing spent) once it reaches 2^64 - 1.
  ProtocolResult<std::uint64_t> take_send_sequence();
  // Encrypts `data` in place under send_prefix || seq and the two AAD parts; writes the tag.
  ProtocolStatus seal(std::uint64_t seq, std::string_view aad_prefix, std::string_view aad_header,
                      std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag);
  // As above from `plain` into `out` (same size; the two may be the same bytes).
  ProtocolStatus seal(std::uint64_t seq, std::string_view aad_prefix, std::string_view aad_header,
                      std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                      std::span<std::uint8_t, kTagSize> tag);
  // Checks "seq" of `header` against the replay rule, decrypts `ciphertext` and verifies `tag`,
  // then advances the receive state. InvalidSequence or InvalidCiphertext, state unchanged.
  ProtocolResult<std::string> open_record(std::string_view prefix, std::string_view header_bytes,
                                          const Json& header, std::string_view ciphertext,
                                          std::string_view tag);
  // The same for a sequence number carried outside a JSON header: replay rule, then the tag over
  // the two AAD parts, then the receive state.
  ProtocolResult<std::string> open(std::uint64_t seq, std::string_view aad_prefix,
                                   std::string_view aad_header, std::string_view ciphertext,
                                   std::string_view tag);

  // For tests and tools that must start from a given counter.
  void set_next_send_sequence_for_testing(std::uint64_t seq) { next_send_sequence_ = seq; }

 private:
  EVP_CIPHER_CTX* seal_ctx_ = nullptr;
  EVP_CIPHER_CTX* open_ctx_ = nullptr;
  Prefix send_prefix_{};
  Prefix receive_prefix_{};
  bool datagram_ = false;
  std::uint64_t next_send_sequence_ = 1;
  std::uint64_t last_received_sequence_ = 0;
  std::uint64_t highest_received_sequence_ = 0;
  std::uint64_t window_bits_ = 0;  // bit i set: highest_received_sequence_ - i was accepted
};

// Decodes exactly one complete record (checks in the codec's order). `cipher` is the receiving
// cipher of the channel, or null while no key is installed; it is advanced by a sealed record.
ProtocolResult<Record> decode_record(Magic magic, std::string_view bytes, RecordCipher* cipher,
                                     std::size_t max_header_bytes, std::size_t max_payload_bytes);

// decode_record into `out` for a record whose header is a FlatHeader holding a valid "seq" when
// sealed: the same checks and the same result, without building the header's Json. Nothing, and
// the cipher untouched, when the header is of another form: the caller then calls decode_record.
std::optional<ProtocolStatus> decode_flat_record(FlatRecord& out, Magic magic,
                                                 std::string_view bytes, RecordCipher* cipher,
                                                 std::size_t max_header_bytes,
                                                 std::size_t max_payload_bytes);
// Encodes a record; with a cipher it is sealed, "seq" is set in the (object) header and the send
// counter advances (also when a later step fails). The result has its exact final size.
ProtocolResult<std::string> encode_record(Magic magic, RecordType type, Json header,
                                          std::string_view payload, RecordCipher* cipher,
                                          std::size_t max_header_bytes,
                                          std::size_t max_payload_bytes);
// As encode_record, into a caller-owned buffer that is overwritten (its capacity is reused).
ProtocolStatus encode_record_into(std::string& out, Magic magic, RecordType type, Json header,
                                  std::string_view payload, RecordCipher* cipher,
                                  std::size_t max_header_bytes, std::size_t max_payload_bytes);

// As encode_record_into, for a header that is already compact JSON text. When sealing, `seq` must
// be a number just taken from `cipher` (take_send_sequence) and the text must hold it as "seq".
ProtocolStatus encode_record_text_into(std::string& out, Magic magic, RecordType type,
                                       std::string_view header_text, std::string_view payload,
                                       RecordCipher* cipher, std::uint64_t seq,
                                       std::size_t max_header_bytes, std::size_t max_payload_bytes);
// As the two above, appending the record to what `out` holds: a writer encodes a batch straight
// into its one buffer, the payload copied (or sealed) once. On failure `out` is as it was.
ProtocolStatus append_record(std::string& out, Magic magic, RecordType type, Json header,
                             std::string_view payload, RecordCipher* cipher,
                             std::size_t max_header_bytes, std::size_t max_payload_bytes);
ProtocolStatus append_record_text(std::string& out, Magic magic, RecordType type,
                                  std::string_view header_text, std::string_view payload,
                                  RecordCipher* cipher, std::uint64_t seq,
                                  std::size_t max_header_bytes, std::size_t max_payload_bytes);

// The stream reader's early check of the first 11 bytes (version, flags, header length, payload
// length; magic and type are left to decode_record). Returns the record's total length.
ProtocolResult<std::size_t> check_stream_prefix(std::string_view prefix,
                                                std::size_t max_header_bytes,
                                                std::size_t max_payload_bytes);
// A record header's text as one JSON value nested at most kMaxHeaderDepth levels deep, else
// InvalidHeader whose cause names the fault's kind and byte position, never the header's bytes.
ProtocolResult<Json> parse_header(std::string_view text);
// The header length (bytes 5 and 6) of a record of at least 11 bytes.
std::size_t prefix_header_length(std::string_view prefix);

// Parses one JSON value (surrounding whitespace allowed) whose arrays and objects nest at most
// kMaxHeaderDepth levels; the error is the reader's message or "JSON nesting exceeds 128 levels".
zolt::Result<Json> parse_json_within_depth(std::string_view text);

// The header's "requestId" when it is a JSON string, else "".
std::string header_request_id(const Json& header);
// The same as a view into `header`.
std::string_view header_request_id_view(const Json& header);
std::string_view header_request_id_view(const FlatHeader& header);
// The member's text, or the error "missing <key>" when absent, not a string or empty.
zolt::Result<std::string> require_str_field(const Json& object, std::string_view key);
// The same as a view into `object`.
zolt::Result<std::string_view> require_str_view(const Json& object, std::string_view key);
zolt::Result<std::string_view> require_str_view(const FlatHeader& header, std::string_view key);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_ms();

}  // namespace zolt::protocol
