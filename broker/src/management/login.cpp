/*
 * Builds and checks the pieces of a management login: the greeting, the client's JSON line and its
 * timestamp, the transcript that gets signed, and the key material for the session cipher. The
 * challenge links them, as it is sent in the greeting, repeated in the transcript and mixed into
 * the key derivation, so the caller must pass the same text to all three. The functions keep no
 * state between calls; the order of the steps is the caller's business.
 */
#include "management/login.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "common/base64url.h"
#include "common/hkdf.h"
#include "common/text.h"
#include "common/x25519.h"
#include "protocol/protocol.h"

namespace zolt::management {
namespace {

constexpr std::string_view kSessionInfo = "ZOLT/1 management session";

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() {
  return BnPtr(BN_new(), &BN_free);
}

}  // namespace

std::string management_greeting_line(std::string_view broker_public_key,
                                     std::string_view challenge) {
  std::string line = "{\"brokerPublicKey\":";
  append_json_string(line, broker_public_key);
  line += ",\"challenge\":";
  append_json_string(line, challenge);
  line += ",\"type\":\"challenge\",\"version\":1}\n";
  return line;
}

// Surrounding whitespace is dropped first, and the parser's own error is replaced by one fixed
// message.
Result<Json> parse_management_auth(std::string_view line) {
  auto parsed = protocol::parse_json_within_depth(trim_unicode_whitespace(line));
  if (!parsed.ok()) return Error("invalid management auth");
  return std::move(parsed).value();
}

Result<std::int64_t> management_timestamp(const Json& request) {
  const Error missing("missing management timestamp");
  if (!request.is_object()) return missing;
  const auto it = request.find("timestamp");
  if (it == request.end()) return missing;
  // Must come before the signed case: is_number_integer is true for unsigned values too, and 2^63
  // read as int64 would turn negative. A fraction such as 1.5 matches neither test and counts as
  // missing.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return missing;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return missing;
}

Status check_clock_skew(std::int64_t timestamp, std::int64_t now_seconds) {
  // The client picks the timestamp, and with -2^63 a 64-bit subtraction would overflow for a
  // positive now_seconds. A difference of exactly kMaxClockSkewSeconds still passes.
  const __int128 difference = static_cast<__int128>(timestamp) - now_seconds;
  if (difference > kMaxClockSkewSeconds || difference < -kMaxClockSkewSeconds)
    return Error("management timestamp is outside the allowed clock skew");
  return {};
}

std::int64_t unix_time_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0, not as a negative time.
  return std::max<std::int64_t>(seconds, 0);
}

// Both ends must build identical bytes: each field is followed by a newline except the salt, which
// ends the text. The key and the salt enter as the text that was sent, not decoded, so a different
// spelling of the same bytes breaks the signature.
std::string management_auth_transcript(std::string_view service_id, std::string_view challenge,
                                       std::int64_t timestamp, std::string_view client_public_key,
                                       std::string_view salt) {
  std::string out = "ZOLT-MGMT/1\n";
  out.append(service_id).push_back('\n');
  out.append(challenge).push_back('\n');
  out.append(std::to_string(timestamp)).push_back('\n');
  out.append(client_public_key).push_back('\n');
  out.append(salt);
  return out;
}

Result<std::vector<std::uint8_t>> decode_base64url_exact(std::string_view text,
                                                         std::size_t expected,
                                                         std::string_view label) {
  auto decoded = base64url_decode(text);
  if (!decoded.ok())
    return std::move(decoded).error().context(fmt::format("decode {} as base64url", label));
  if (decoded->size() != expected) {
    // Bytes of the wrong length are wiped before they are dropped, and the error names only the
    // label and the expected size, not the input.
    secure_wipe(decoded->data(), decoded->size());
    return Error::format("{} must decode to {} bytes", label, expected);
  }
  return std::move(decoded).value();
}

// Takes the encoded key and reports whether some x belongs to its y. Failed allocations and failed
// OpenSSL calls also give false, so callers cannot tell them from a bad point.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& encoded) {
  // y is the low 255 bits; x^2 = (y^2 - 1) / (d y^2 + 1) must be a square modulo p = 2^255 - 19
  // (Euler's criterion), as the decompression of RFC 8032 section 5.1.3 requires.
  std::array<std::uint8_t, 32> y_bytes = encoded;
  // Clears the sign bit of x, which has no part in the test for a square.
  y_bytes[31] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn(),
       tmp = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !one || !tmp) return false;
  // The && chain stops at the first failing call, and each step uses the results before it.
  // Subtracting from p negates d correctly only because BN_nnmod has first brought it below p. The
  // exponent e ends up as (p - 1) / 2: p less one is even, so the right shift loses nothing.
  bool ok = BN_set_word(one.get(), 1) && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            // d = -121665 / 121666 mod p
            BN_set_word(tmp.get(), 121666) &&
            BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get()) != nullptr &&
            BN_mul_word(d.get(), 121665) && BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) &&
            BN_sub(d.get(), p.get(), d.get()) &&
            BN_lebin2bn(y_bytes.data(), 32, y.get()) != nullptr &&
            BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
            BN_mod_inverse(tmp.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(w.get(), u.get(), tmp.get(), p.get(), ctx.get()) &&
            BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
            BN_mod_exp(tmp.get(), w.get(), e.get(), p.get(), ctx.get());
  // The power is 1 for a non-zero square, 0 for zero and p - 1 for a non-square. With y = 1, u is
  // 0, so w and the power are 0 and the point is accepted with x = 0.
  return ok && (BN_is_zero(tmp.get()) || BN_is_one(tmp.get()));
}

Status verify_service_signature(const auth::ManagementService& service, std::string_view transcript,
                                std::string_view signature) {
  ZOLT_TRY(auto key_bytes,
           decode_base64url_exact(service.ed25519_public_key, 32, "service public key"));
  // The exact length of 64 is what makes reading index 63 below valid.
  ZOLT_TRY(auto signature_bytes, decode_base64url_exact(signature, 64, "service signature"));
  // The scalar half of a signature is below the group order (2^252 + ...); any of the top three
  // bits set cannot be one.
  if ((signature_bytes[63] & 0xe0) != 0) return Error("invalid Ed25519 signature");
  std::array<std::uint8_t, 32> key{};
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  if (!is_ed25519_point(key)) return Error("invalid Ed25519 public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return Error("invalid Ed25519 public key");
  // Declared after pkey and therefore freed before it, on each return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument is null and the whole transcript goes
  // through a single call. The result must be compared with 1: EVP_DigestVerify can return a
  // negative value on errors, which a plain truth test would take for success.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature_bytes.data(), signature_bytes.size(),
                       reinterpret_cast<const unsigned char*>(transcript.data()),
                       transcript.size()) != 1) {
    return Error("management signature verification failed");
  }
  return {};
}

// Feeds the X25519 shared secret into HKDF with the client's salt. The info is the label, a zero
// byte and the challenge as passed in, still in text form, so each new challenge gives new keys
// even if the client repeats its key and salt.
Result<SecretBytes> derive_management_session_key(const std::array<std::uint8_t, 32>& static_key,
                                                  std::string_view client_public_key,
                                                  std::string_view salt,
                                                  std::string_view challenge) {
  ZOLT_TRY(auto public_bytes,
           decode_base64url_exact(client_public_key, 32, "client X25519 public key"));
  ZOLT_TRY(auto salt_bytes, decode_base64url_exact(salt, 32, "management salt"));
  std::array<std::uint8_t, 32> client_public{};
  std::copy(public_bytes.begin(), public_bytes.end(), client_public.begin());
  auto shared = x25519_shared_secret(static_key, client_public);
  if (!shared.ok()) return Error("derive management session key");
  std::vector<std::uint8_t> info(kSessionInfo.begin(), kSessionInfo.end());
  // The zero byte marks where the label ends and the challenge begins.
  info.push_back(0);
  info.insert(info.end(), challenge.begin(), challenge.end());
  // 40 bytes are the 32-byte key and two 4-byte prefixes, the layout ManagementCipher expects.
  auto material = hkdf_sha256(salt_bytes, shared->span(), info, 40);
  if (!material.ok()) return Error("derive management session key");
  return std::move(material).value();
}

}  // namespace zolt::management
