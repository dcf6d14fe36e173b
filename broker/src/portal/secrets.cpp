/*
 * Creates new credentials from random input, a password or an Ed25519 key pair, and passes the
 * failure of any step back to the caller.
 */
#include "common/base64url.h"
#include "common/ed25519_pem.h"
#include "portal/routes.h"

namespace zolt::portal {

Result<SecretString> generate_principal_password() {
  // 24 bytes give 192 random bits and fill exactly 32 base64url characters.
  SecretBytes bytes(24);
  ZOLT_TRY_STATUS(random_bytes(bytes.span()));
  return SecretString(base64url_encode(bytes.span()));
}

Result<ServiceKeyPair> generate_service_key_pair() {
  ZOLT_TRY(Ed25519Key key, generate_ed25519_key());
  ZOLT_TRY(SecretString pem,
           encode_ed25519_pkcs8_pem(key).context("encode Ed25519 PKCS#8 private key"));
  return ServiceKeyPair{base64url_encode(key.public_key), std::move(pem)};
}

}  // namespace zolt::portal
