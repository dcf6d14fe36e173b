// The management login line as a service may send it, taken through the broker's steps that need
// no store: the bounded JSON reader, the members, the transcript, the signature check against a
// fixed registered key and the session key agreement. With the first byte's low bit set the line's
// signature is replaced by a real one over its transcript, so the accepting path is reached too:
// it must verify, and a signature with one bit changed must not.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "auth/admin_store.h"
#include "common/base64url.h"
#include "fuzz_input.h"
#include "management/login.h"
#include "protocol/protocol.h"

using namespace zolt::management;
using zolt::fuzz::check;

namespace {

constexpr std::string_view kChallenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const PkeyPtr& service_key() {
  static const PkeyPtr key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 11 + 3);
    return PkeyPtr(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
        &EVP_PKEY_free);
  }();
  return key;
}

const zolt::auth::ManagementService& service() {
  static const zolt::auth::ManagementService registered = [] {
    std::array<std::uint8_t, 32> public_key{};
    std::size_t length = public_key.size();
    EVP_PKEY_get_raw_public_key(service_key().get(), public_key.data(), &length);
    zolt::auth::ManagementService out;
    out.service_id = "fuzz-service";
    out.ed25519_public_key = zolt::base64url_encode(public_key);
    out.enabled = true;
    return out;
  }();
  return registered;
}

std::string sign(std::string_view transcript) {
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, service_key().get()) == 1 &&
            EVP_DigestSign(ctx.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(transcript.data()),
                           transcript.size()) == 1,
        "the fixed key does not sign");
  return zolt::base64url_encode(signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sign_it = (data[0] & 1) != 0;
  auto request = parse_management_auth(zolt::fuzz::as_text(data + 1, size - 1));
  if (!request.ok()) return 0;
  auto service_id = zolt::protocol::require_str_field(*request, "serviceId");
  auto timestamp = management_timestamp(*request);
  auto client_public = zolt::protocol::require_str_field(*request, "clientPublicKey");
  auto salt = zolt::protocol::require_str_field(*request, "salt");
  auto signature = zolt::protocol::require_str_field(*request, "signature");
  if (!service_id.ok() || !timestamp.ok() || !client_public.ok() || !salt.ok()) return 0;
  (void)check_clock_skew(*timestamp, unix_time_seconds());

  const std::string transcript =
      management_auth_transcript(*service_id, kChallenge, *timestamp, *client_public, *salt);
  if (sign_it) {
    const std::string good = sign(transcript);
    check(verify_service_signature(service(), transcript, good).ok(),
          "a real signature over the transcript is refused");
    std::string bad = good;
    bad[static_cast<std::size_t>(data[0] >> 1) % bad.size()] ^= 0x01;
    check(!verify_service_signature(service(), transcript, bad).ok() || bad == good,
          "a changed signature is accepted");
  } else if (signature.ok()) {
    (void)verify_service_signature(service(), transcript, *signature);
  }

  std::array<std::uint8_t, 32> static_key{};
  for (std::size_t i = 0; i < static_key.size(); ++i) static_key[i] = static_cast<std::uint8_t>(i);
  auto material = derive_management_session_key(static_key, *client_public, *salt, kChallenge);
  check(!material.ok() || material->size() == 40, "the session key material is not 40 bytes");
  return 0;
}
