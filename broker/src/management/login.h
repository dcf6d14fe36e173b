// The pieces of the service login: the greeting line, the login line's members, the signed
// transcript, the Ed25519 check against the registered key and the session key agreement. Pure
// except for the random challenge the connection draws.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/admin_store.h"
#include "common/error.h"
#include "common/json.h"
#include "common/secure.h"

namespace zolt::management {

inline constexpr std::int64_t kMaxClockSkewSeconds = 30;

// {"brokerPublicKey","challenge","type":"challenge","version":1} and a line feed.
std::string management_greeting_line(std::string_view broker_public_key,
                                     std::string_view challenge);

// The login line without surrounding Unicode white space, parsed as JSON; "invalid management
// auth" otherwise.
Result<Json> parse_management_auth(std::string_view line);
// `timestamp`: a JSON integer within the signed 64-bit range, else "missing management timestamp".
Result<std::int64_t> management_timestamp(const Json& request);
// "management timestamp is outside the allowed clock skew" beyond 30 seconds either way.
Status check_clock_skew(std::int64_t timestamp, std::int64_t now_seconds);
// Whole seconds since the Unix epoch, 0 before it.
std::int64_t unix_time_seconds();

// "ZOLT-MGMT/1", service id, challenge, timestamp, client public key and salt joined by line
// feeds.
std::string management_auth_transcript(std::string_view service_id, std::string_view challenge,
                                       std::int64_t timestamp, std::string_view client_public_key,
                                       std::string_view salt);

// Unpadded base64url of exactly `expected` bytes: "decode {label} as base64url" or "{label} must
// decode to {expected} bytes".
Result<std::vector<std::uint8_t>> decode_base64url_exact(std::string_view text,
                                                         std::size_t expected,
                                                         std::string_view label);

// True when the 32 bytes are the compressed form of a point of the Edwards curve.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& encoded);

// The RFC 8032 check of `signature` over `transcript` against the service's registered key.
Status verify_service_signature(const auth::ManagementService& service, std::string_view transcript,
                                std::string_view signature);

// X25519(static key, client key), then HKDF-SHA256 with the salt and the info "ZOLT/1 management
// session", 0x00, challenge: 40 bytes. A client key of small order (an all-zero secret) fails with
// "derive management session key".
Result<SecretBytes> derive_management_session_key(const std::array<std::uint8_t, 32>& static_key,
                                                  std::string_view client_public_key,
                                                  std::string_view salt,
                                                  std::string_view challenge);

}  // namespace zolt::management
