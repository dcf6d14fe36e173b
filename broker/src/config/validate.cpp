/*
 * Checks a filled-in BrokerConfig against the rules that types alone cannot express, and reports
 * the first one broken. BrokerConfig::validate runs the checks section by section and changes
 * nothing. The security and management checks obtain their keys through the decode_static_key
 * methods, which share one decoder and return an empty optional when no key applies. Whether a
 * missing key is an error is decided by the check, not by the decoder.
 */
#include "common/base64url.h"
#include "common/text.h"
#include "config/config.h"
#include "config/socket_address.h"

namespace zolt::config {
namespace {

constexpr std::string_view kInsecureOnlyWhenPlain =
    "transport.allow_insecure_tcp_udp=true is valid only when both TLS and ZOLT AES are disabled";

// Returns a key or an error, never an empty optional. The size test has to precede the copy, which
// reads exactly 32 bytes; unpadded, that is 43 base64url characters.
Result<std::optional<StaticKey>> decode_key(const std::string& text, std::string_view section) {
  auto decoded = base64url_decode_secret(text);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("decode {}.static_private_key as base64url", section);
  }
  if (decoded->size() != 32) {
    return Error::format("{}.static_private_key must decode to exactly 32 bytes", section);
  }
  StaticKey key;
  std::copy(decoded->data(), decoded->data() + 32, key.bytes.begin());
  return std::optional<StaticKey>(key);
}

// Looks only at whether the paths are set; the files are not opened.
bool has_empty_path(const TlsConfig& tls) {
  return tls.certificate_file.empty() || tls.private_key_file.empty();
}

// Plaintext needs an explicit opt-in, and the opt-in is refused as soon as either protection is
// on. The TLS branch returns early, so the static key is demanded only with TLS off.
Status validate_security_mode(const BrokerConfig& c) {
  const bool insecure = c.transport.allow_insecure_tcp_udp;
  if (!c.tls.enabled && !c.encryption.enabled && !insecure) {
    return Error(
        "TLS and ZOLT AES are both disabled; set transport.allow_insecure_tcp_udp=true to opt in "
        "to plaintext TCP/UDP");
  }
  if (c.tls.enabled) {
    if (insecure) return Error(std::string(kInsecureOnlyWhenPlain));
    if (has_empty_path(c.tls)) return Error("TLS requires certificate_file and private_key_file");
    return {};
  }
  if (c.encryption.enabled) {
    if (insecure) return Error(std::string(kInsecureOnlyWhenPlain));
    ZOLT_TRY(auto key, c.encryption.decode_static_key());
    if (!key) return Error("TLS-off ZOLT AES requires encryption.static_private_key");
  }
  return {};
}

Status validate_storage_and_logging(const BrokerConfig& c) {
  const auto& s = c.storage;
  if (s.sqlite_path.empty()) return Error("storage.sqlite_path is required");
  // Both names or neither. Once the first comparison is false, a set user implies a set group, so
  // dereferencing both is valid.
  if (s.unix_owner_user.has_value() != s.unix_owner_group.has_value() ||
      (s.unix_owner_user && (is_blank(*s.unix_owner_user) || is_blank(*s.unix_owner_group)))) {
    return Error(
        "storage.unix_owner_user and storage.unix_owner_group must both be set to non-empty values");
  }
  if (s.auth_cache_entries == 0) return Error("storage.auth_cache_entries must be greater than zero");
  if (c.logging.retention_days == 0) {
    return Error("logging.retention_days must be greater than zero");
  }
  if (c.logging.max_file_bytes == 0) return Error("logging.max_file_bytes must be greater than zero");
  return {};
}

Status validate_management(const ManagementConfig& m) {
  if (!m.enabled) return {};
  ZOLT_TRY_STATUS(parse_socket_address(m.bind).context("invalid management.bind"));
  // Has to come before the key is decoded: with encryption off, decode_static_key returns an empty
  // optional and the error would blame a missing key.
  if (!m.encryption_enabled) return Error("management listener requires encryption_enabled=true");
  ZOLT_TRY(auto key, m.decode_static_key());
  if (!key) return Error("management listener requires management.static_private_key");
  if (m.max_request_bytes < 1 || m.max_request_bytes > 1048576) {
    return Error("management.max_request_bytes must be between 1 and 1048576");
  }
  if (m.authentication_timeout_seconds == 0 || m.request_timeout_seconds == 0) {
    return Error("management timeouts must be greater than zero");
  }
  return {};
}

// A disabled portal is not checked at all, so even a malformed bind passes. TLS is optional here,
// unlike encryption on the management listener.
Status validate_portal(const PortalConfig& p) {
  if (!p.enabled) return {};
  ZOLT_TRY_STATUS(parse_socket_address(p.bind).context("invalid portal.bind"));
  if (p.tls.enabled && has_empty_path(p.tls)) {
    return Error::format("{} requires certificate_file and private_key_file", "portal TLS");
  }
  return {};
}

Status validate_limits(const LimitsConfig& l, const TopicDefaults& t) {
  if (l.max_connections == 0) return Error("limits.max_connections must be greater than zero");
  if (l.max_header_bytes < 1 || l.max_header_bytes > 65535) {
    return Error::format("limits.max_header_bytes must be between 1 and {}", 65535);
  }
  if (l.max_payload_bytes < 1 || l.max_payload_bytes > 4294967295ULL) {
    return Error::format("limits.max_payload_bytes must be between 1 and {}", 4294967295ULL);
  }
  // Computed after both range checks, which keep the sum at or below 4295032846. With 1024 header
  // bytes and 65536 payload bytes the record is 66576, so a queue of 66575 is refused and one of
  // 66576 accepted.
  const std::size_t record = l.max_header_bytes + l.max_payload_bytes + 16;
  if (l.max_outbound_queue_bytes < record) {
    return Error::format(
        "limits.max_outbound_queue_bytes must hold at least one maximum-size ZOLT record ({} bytes)",
        record);
  }
  if (t.max_bytes == 0 || t.max_messages == 0 || t.max_age_seconds == 0) {
    return Error("topic_defaults max_bytes, max_messages, and max_age_seconds must be greater than zero");
  }
  return {};
}

}  // namespace

// A disabled section or an unset key gives an empty optional, not an error; a key that is set but
// malformed gives an error.
Result<std::optional<StaticKey>> EncryptionConfig::decode_static_key() const {
  if (!enabled || !static_private_key) return std::optional<StaticKey>();
  return decode_key(*static_private_key, "encryption");
}

Result<std::optional<StaticKey>> ManagementConfig::decode_static_key() const {
  if (!enabled || !encryption_enabled || !static_private_key) return std::optional<StaticKey>();
  return decode_key(*static_private_key, "management");
}

Status BrokerConfig::validate() const {
  ZOLT_TRY_STATUS(validate_security_mode(*this));
  ZOLT_TRY_STATUS(validate_storage_and_logging(*this));
  ZOLT_TRY_STATUS(validate_management(management));
  ZOLT_TRY_STATUS(validate_portal(portal));
  return validate_limits(limits, topic_defaults);
}

}  // namespace zolt::config
