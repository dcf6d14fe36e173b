#include "common/ed25519_pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/os_error.h"

namespace zolt {
namespace {

// OID 1.3.101.112 (id-Ed25519), RFC 8410.
constexpr std::uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};

// A DER element: tag and contents.
struct Tlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> contents;
};

// Reads DER elements from a byte range, definite lengths of up to two length bytes only: an
// Ed25519 PKCS#8 document is never longer.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool at_end() const { return data_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (data_.empty()) return std::nullopt;
    return data_[0];
  }

  Result<Tlv> read(std::uint8_t expected_tag, const char* what) {
    if (data_.size() < 2 || data_[0] != expected_tag) return Error::format("expected {}", what);
    std::size_t length = data_[1];
    std::size_t header = 2;
    if (length == 0x81 || length == 0x82) {
      const std::size_t count = length & 0x7f;
      if (data_.size() < 2 + count) return Error::format("truncated length of {}", what);
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
      // DER wants the shortest form.
      if ((count == 1 && length < 0x80) || (count == 2 && length < 0x100))
        return Error::format("non-minimal length of {}", what);
      header += count;
    } else if (length > 0x7f) {
      return Error::format("unsupported length of {}", what);
    }
    if (data_.size() - header < length) return Error::format("truncated {}", what);
    Tlv tlv{data_[0], data_.subspan(header, length)};
    data_ = data_.subspan(header + length);
    return tlv;
  }

 private:
  std::span<const std::uint8_t> data_;
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void append(SecretBytes& out, std::size_t& at, std::span<const std::uint8_t> bytes) {
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
  at += bytes.size();
}

// The DER of PKCS#8 v2: version 1, the algorithm, the seed wrapped in two OCTET STRINGs, and the
// public key as the [1] IMPLICIT BIT STRING of RFC 5958.
SecretBytes encode_der(const Ed25519Key& key) {
  static constexpr std::uint8_t kHead[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  static constexpr std::uint8_t kPublicHead[] = {0x81, 0x21, 0x00};
  SecretBytes der(sizeof kHead + 32 + sizeof kPublicHead + 32);
  std::size_t at = 0;
  append(der, at, kHead);
  append(der, at, key.seed.span());
  append(der, at, kPublicHead);
  append(der, at, key.public_key);
  return der;
}

Result<Ed25519Key> decode_der(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  ZOLT_TRY(Tlv info, outer.read(0x30, "a PKCS#8 SEQUENCE"));
  if (!outer.at_end()) return Error("trailing data after the PKCS#8 document");
  DerReader fields(info.contents);
  ZOLT_TRY(Tlv version, fields.read(0x02, "the PKCS#8 version"));
  if (version.contents.size() != 1 || version.contents[0] > 1)
    return Error("unsupported PKCS#8 version");
  const bool v2 = version.contents[0] == 1;
  ZOLT_TRY(Tlv algorithm, fields.read(0x30, "the algorithm identifier"));
  if (algorithm.contents.size() != sizeof kEd25519Oid ||
      std::memcmp(algorithm.contents.data(), kEd25519Oid, sizeof kEd25519Oid) != 0)
    return Error("the key is not an Ed25519 key");
  ZOLT_TRY(Tlv wrapped, fields.read(0x04, "the private key OCTET STRING"));
  DerReader inner(wrapped.contents);
  ZOLT_TRY(Tlv seed, inner.read(0x04, "the Ed25519 private key"));
  if (!inner.at_end() || seed.contents.size() != 32)
    return Error("the Ed25519 private key must be 32 bytes");
  if (fields.peek_tag() == 0xa0) {
    ZOLT_TRY(Tlv attributes, fields.read(0xa0, "the attributes"));
    (void)attributes;
  }
  std::optional<std::span<const std::uint8_t>> stored_public;
  if (auto tag = fields.peek_tag(); tag == 0x81 || tag == 0xa1) {
    if (!v2) return Error("a PKCS#8 version 1 document carries no public key");
    std::span<const std::uint8_t> bits;
    if (*tag == 0x81) {
      ZOLT_TRY(Tlv field, fields.read(0x81, "the public key"));
      bits = field.contents;
    } else {
      // Some writers wrap the BIT STRING in an explicit [1]; the key inside is the same.
      ZOLT_TRY(Tlv field, fields.read(0xa1, "the public key"));
      DerReader explicit_field(field.contents);
      ZOLT_TRY(Tlv bit_string, explicit_field.read(0x03, "the public key BIT STRING"));
      if (!explicit_field.at_end()) return Error("trailing data after the public key");
      bits = bit_string.contents;
    }
    if (bits.size() != 33 || bits[0] != 0) return Error("the Ed25519 public key must be 32 bytes");
    stored_public = bits.subspan(1);
  }
  if (!fields.at_end()) return Error("unexpected data in the PKCS#8 document");
  ZOLT_TRY(Ed25519Key key, ed25519_from_seed(seed.contents));
  if (stored_public && CRYPTO_memcmp(stored_public->data(), key.public_key.data(), 32) != 0)
    return Error("the public key does not belong to the private key");
  return key;
}

}  // namespace

Result<Ed25519Key> ed25519_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return Error("the Ed25519 private key must be 32 bytes");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
               &EVP_PKEY_free);
  Ed25519Key key;
  key.seed = SecretBytes(seed);
  std::size_t length = key.public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &length) != 1 ||
      length != key.public_key.size())
    return Error("derive the Ed25519 public key");
  return key;
}

Result<Ed25519Key> generate_ed25519_key() {
  SecretBytes seed(32);
  std::size_t done = 0;
  while (done < seed.size()) {
    const ssize_t n = ::getrandom(seed.data() + done, seed.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).context("read the operating system's random source");
    }
    done += static_cast<std::size_t>(n);
  }
  return ed25519_from_seed(seed.span());
}

Result<SecretString> encode_ed25519_pkcs8_pem(const Ed25519Key& key) {
  if (key.seed.size() != 32) return Error("the Ed25519 private key must be 32 bytes");
  const SecretBytes der = encode_der(key);
  SecretString base64;
  base64.str().resize(4 * ((der.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.str().data()), der.data(),
                                static_cast<int>(der.size()));
  if (n <= 0) return Error("base64 encoding failed");
  base64.str()[static_cast<std::size_t>(n)] = '\0';
  const std::string_view body(base64.str().data(), static_cast<std::size_t>(n));
  SecretString pem;
  pem.str().reserve(128 + body.size() + 2 * (body.size() / 64 + 1));
  pem.str().append("-----BEGIN PRIVATE KEY-----\r\n");
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.str().append(body.substr(at, 64));
    pem.str().append("\r\n");
  }
  pem.str().append("-----END PRIVATE KEY-----\r\n");
  return pem;
}

Result<Ed25519Key> decode_ed25519_pkcs8_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Error("allocate a memory BIO");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_FLAG_SECURE keeps the DER in OpenSSL's wiped secure heap.
  if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &length,
                      PEM_FLAG_SECURE | PEM_FLAG_ONLY_B64) != 1)
    return Error("no PEM document found");
  auto release = [&] {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
  };
  Result<Ed25519Key> key = Error("");
  if (std::strcmp(name, "PRIVATE KEY") != 0) {
    key = Error::format("unexpected PEM label \"{}\", expected \"PRIVATE KEY\"", name);
  } else if (header != nullptr && header[0] != '\0') {
    key = Error("the PEM document carries headers; an encrypted key is not supported");
  } else {
    key = decode_der(std::span<const std::uint8_t>(data, static_cast<std::size_t>(length)));
  }
  release();
  return key;
}

}  // namespace zolt
