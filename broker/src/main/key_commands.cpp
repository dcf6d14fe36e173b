/*
 * Creates keys and derives their public halves for two key types, printing the results as
 * base64url. An AES-only private key is itself the output, while a management service's private
 * key goes to a PEM file and only its public key is printed. Secret text is held in wiping buffers
 * on its way through.
 */
#include "main/key_commands.h"

#include "common/base64url.h"
#include "common/ed25519_pem.h"
#include "common/secure.h"
#include "common/x25519.h"
#include "main/files.h"
#include "main/secret_input.h"

namespace zolt::cli {
namespace {

// Takes the text by value, so the newline goes into this function's own buffer, and append_secret
// wipes the old storage if that has to grow.
void print_secret_line(SecretString text) {
  append_secret(text, "\n");
  write_stdout(text.view());
}

}  // namespace

Status run_generate_aes_only_private_key() {
  SecretBytes key(32);
  ZOLT_TRY_STATUS(random_bytes(key.span()));
  print_secret_line(SecretString(base64url_encode(key.span())));
  return {};
}

Status run_aes_only_public_key(const std::optional<std::string>& private_key,
                               const std::optional<std::filesystem::path>& private_key_file,
                               bool private_key_stdin) {
  ZOLT_TRY(SecretString text,
           read_secret(private_key, private_key_file, private_key_stdin, "AES-only private key: "));
  auto decoded = base64url_decode_secret(text.view());
  if (!decoded.ok())
    return Error::format("decode AES-only private key: {}", decoded.error().message());
  // X25519 takes exactly 32 bytes, which is 43 base64url characters without padding; a shorter or
  // longer key is refused before the fixed-size copy below.
  if (decoded->size() != 32) return Error("AES-only private key must be 32 bytes");
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->data(), decoded->data() + 32, key.begin());
  write_stdout(x25519_public_key_b64url(key) + "\n");  // wipes `key`, its own copy
  secure_wipe(key);
  return {};
}

Status run_generate_management_service_key(const std::filesystem::path& private_key_file) {
  ZOLT_TRY(Ed25519Key key, generate_ed25519_key());
  ZOLT_TRY(SecretString pem,
           encode_ed25519_pkcs8_pem(key).context("encode Ed25519 PKCS#8 private key"));
  const std::filesystem::path parent = private_key_file.parent_path();
  // A bare file name such as "key.pem" has an empty parent and means the current directory, so
  // there is nothing to create. Directories that already exist are no error.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error(ec.value());
  }
  ZOLT_TRY_STATUS(write_private_file(private_key_file, pem.view())
                      .context("write {}", private_key_file.string()));
  // Printed only after the file is in place, so a public key the operator copies has its private
  // key on disk.
  write_stdout(base64url_encode(key.public_key) + "\n");
  return {};
}

// Derives the public key again from the stored file, in the same form the generate command printed
// it.
Status run_management_service_public_key(const std::filesystem::path& private_key_file) {
  ZOLT_TRY(SecretString pem,
           read_text_file(private_key_file).context("read {}", private_key_file.string()));
  ZOLT_TRY(Ed25519Key key,
           decode_ed25519_pkcs8_pem(pem.view()).context("decode Ed25519 private key"));
  write_stdout(base64url_encode(key.public_key) + "\n");
  return {};
}

}  // namespace zolt::cli
