/*
 * Turns a codec error into text for people, a compact debug form and a zolt::Error chain. The kind
 * chosen at construction selects the wording, and either the byte or the JSON text fills in the
 * detail. Both switches cover the same kinds, so a new kind needs a case in each.
 */
#include <fmt/format.h>

#include "protocol/protocol.h"

namespace zolt::protocol {

ProtocolError ProtocolError::invalid_header(std::string json_error) {
  // This constructor leaves the byte at 0 and the text empty, so the text is moved in afterwards.
  ProtocolError e(Kind::InvalidHeader);
  e.json_error_ = std::move(json_error);
  return e;
}

std::optional<std::string> ProtocolError::cause() const {
  // The kind decides, not the text: an InvalidHeader with empty text still yields a present, empty
  // string.
  if (kind_ != Kind::InvalidHeader) return std::nullopt;
  return json_error_;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic: return "invalid ZOLT magic";
    case Kind::UnsupportedVersion: return fmt::format("unsupported ZOLT version {}", byte_);
    case Kind::UnknownRecordType: return fmt::format("unknown ZOLT record type {}", byte_);
    // Hex with a 0x prefix, whereas debug() prints the same byte in decimal: 130 reads 0x82 here
    // and UnknownFlags(130) there.
    case Kind::UnknownFlags: return fmt::format("unknown required ZOLT flags {:#x}", byte_);
    case Kind::HeaderTooLarge: return "header exceeds ZOLT limit";
    case Kind::PayloadTooLarge: return "payload exceeds ZOLT limit";
    case Kind::InvalidHeader: return fmt::format("invalid ZOLT JSON header: {}", json_error_);
    case Kind::EncryptionNotReady: return "encrypted ZOLT record received before key setup";
    case Kind::InvalidSequence: return "ZOLT sequence is missing, replayed, or out of order";
    case Kind::InvalidCiphertext: return "invalid ZOLT encrypted record";
    case Kind::InvalidKeyAgreement: return "invalid ZOLT AES-only key agreement material";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "unknown ZOLT protocol error";
}

std::string ProtocolError::debug() const {
  switch (kind_) {
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", byte_);
    case Kind::UnknownRecordType: return fmt::format("UnknownRecordType({})", byte_);
    case Kind::UnknownFlags: return fmt::format("UnknownFlags({})", byte_);
    case Kind::HeaderTooLarge: return "HeaderTooLarge";
    case Kind::PayloadTooLarge: return "PayloadTooLarge";
    case Kind::InvalidHeader: return fmt::format("InvalidHeader({})", json_error_);
    case Kind::EncryptionNotReady: return "EncryptionNotReady";
    case Kind::InvalidSequence: return "InvalidSequence";
    case Kind::InvalidCiphertext: return "InvalidCiphertext";
    case Kind::InvalidKeyAgreement: return "InvalidKeyAgreement";
  }
  return "Unknown";
}

zolt::Error ProtocolError::to_error() const {
  // message() embeds the JSON text too, so it occurs both in the cause and in the context above
  // it.
  if (kind_ == Kind::InvalidHeader) return zolt::Error(json_error_).context(message());
  return zolt::Error(message());
}

}  // namespace zolt::protocol
