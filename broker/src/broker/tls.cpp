// TLS 1.3 server configurations from PEM files, for [tls] and for [portal.tls].
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker.h"

namespace zolt::broker {
namespace {

// Turns a certificate file and a key file into an asio server context that speaks only TLS 1.3.
// Each file is opened as a BIO and split into labelled DER blocks, and the labels decide which
// blocks are parsed. The certificates and the key are both parsed before the context is created,
// and the smart pointers free them on every early return. Failures come back as an Error whose
// context includes the caller's `what` text.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reports the oldest queued error, usually the root cause, and discards the rest so that a later
// call on this thread does not find them. Call it before anything else clears the queue.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string label;
  std::vector<unsigned char> der;
};

// Every PEM block of the file in order; an error for a malformed block.
Result<std::vector<PemBlock>> read_pem_blocks(BIO* bio) {
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Starts from an empty queue, so the error examined below can only come from this read.
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) <= 0) {
      // Reaching the end also counts as a failed read: "no start line" means there are no further
      // blocks. A file without any PEM therefore gives an empty list, and the caller has to notice
      // that.
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return Error(openssl_error_text());
    }
    PemBlock block{name, std::vector<unsigned char>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so OpenSSL's copy is wiped before its memory is released.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

Result<Bio> open_file(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    return Error(std::strerror(errno));
  }
  return bio;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> build_tls_server_config(const config::TlsConfig& tls) {
  return build_tls13_server_config(tls, "TLS");
}

Result<std::shared_ptr<asio::ssl::context>> build_tls13_server_config(const config::TlsConfig& tls,
                                                                      std::string_view what) {
  const std::string configure = fmt::format("configure {} 1.3", what);
  std::vector<X509Ptr> chain;
  {
    auto bio = open_file(tls.certificate_file.string());
    if (!bio.ok()) return std::move(bio).error().context(fmt::format("open {} certificate", what));
    auto blocks = read_pem_blocks(bio->get());
    if (!blocks.ok())
      return std::move(blocks).error().context(fmt::format("read {} certificates", what));
    for (const auto& b : *blocks) {
      // Other labels are skipped, so a file that also holds a key still works. File order is kept:
      // the first certificate becomes the server's own.
      if (b.label != "CERTIFICATE") continue;
      // d2i_X509 advances the pointer it is given, hence a separate variable.
      const unsigned char* p = b.der.data();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
      if (!cert) return Error(openssl_error_text()).context(configure);
      chain.push_back(std::move(cert));
    }
  }
  PkeyPtr key;
  {
    auto bio = open_file(tls.private_key_file.string());
    if (!bio.ok()) return std::move(bio).error().context(fmt::format("open {} private key", what));
    auto blocks = read_pem_blocks(bio->get());
    if (!blocks.ok())
      return std::move(blocks).error().context(fmt::format("read {} private key", what));
    for (auto& b : *blocks) {
      int type = 0;
      // -1 marks PKCS#8, whose DER names its own algorithm; the two older labels need the type
      // passed in. An "ENCRYPTED PRIVATE KEY" block matches none of them and is skipped.
      if (b.label == "PRIVATE KEY")
        type = -1;
      else if (b.label == "RSA PRIVATE KEY")
        type = EVP_PKEY_RSA;
      else if (b.label == "EC PRIVATE KEY")
        type = EVP_PKEY_EC;
      else
        continue;
      const unsigned char* p = b.der.data();
      EVP_PKEY* k = type == -1 ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size()))
                               : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(b.der.size()));
      OPENSSL_cleanse(b.der.data(), b.der.size());
      if (!k) return Error(openssl_error_text()).context(configure);
      key.reset(k);
      // The first usable key wins.
      break;
    }
    // The loop above stops at the first key, so blocks after it, and skipped ones before it, are
    // wiped here.
    for (auto& b : *blocks) OPENSSL_cleanse(b.der.data(), b.der.size());
    if (!key) return Error(fmt::format("{} private key missing", what));
  }
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (chain.empty()) return Error("no certificates in chain").context(configure);
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
      return Error(openssl_error_text()).context(configure);
    }
    // Starts at 1 because the first certificate is already installed. The add1 call takes its own
    // reference, so `chain` can still free its certificates on return.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1)
        return Error(openssl_error_text()).context(configure);
    }
    // The check compares the key with the certificate installed above, so a mismatched pair fails
    // here rather than at the first handshake.
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
      return Error(openssl_error_text()).context(configure);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return ctx;
  } catch (const std::exception& e) {
    // The asio context constructor reports failure by throwing; this turns it into an Error like
    // the others.
    return Error(e.what()).context(configure);
  }
}

}  // namespace zolt::broker
