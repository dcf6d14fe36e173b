/*
 * Wipes secret buffers before their memory is reused or given up, and fills buffers with random
 * bytes. Both assignment operators of each class go through clear, which relies on secure_wipe.
 */
#include "common/secure.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace zolt {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void SecretBytes::clear() {
  // Covers the capacity, not just the size, since bytes of a longer earlier value may remain past
  // the end.
  secure_wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Wiped first because the assignment may free the old buffer; the self check keeps this from
    // erasing the source.
    clear();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretString::clear() {
  secure_wipe(text_.data(), text_.capacity());
  text_.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    clear();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so larger requests go in pieces.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      // A failure in a later piece also discards the earlier ones.
      secure_wipe(out.data(), out.size());
      const unsigned long code = ERR_get_error();
      char text[256] = "unknown OpenSSL error";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return Error(text).context("draw bytes from the cryptographic random generator");
    }
    done += chunk;
  }
  return {};
}

}  // namespace zolt
