/*
 * Runs an established TLS session without a socket, through two memory buffers. The caller passes
 * received ciphertext to take_ciphertext and then calls read_plain; for sending, seal encrypts and
 * appends the result to a string that the caller must put on the wire itself.
 */
#include "zolt_bench/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zolt::bench {
namespace {

Error tls_failure(const char* what) {
  const unsigned long e = ERR_get_error();
  if (e == 0) return Error("the TLS session failed").context(what);
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  return Error(text).context(what);
}

}  // namespace

Result<TlsLayer> TlsLayer::adopt(test::TlsSession session) {
  if (!session || !SSL_is_init_finished(session.get())) {
    return Error("the TLS handshake has not finished").context("take over the TLS session");
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // BIO_free accepts null, so whichever allocation succeeded is released.
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return Error("out of memory").context("take over the TLS session");
  }
  // The socket's BIO does not own the descriptor, and the session's buffers (what it read ahead)
  // do not belong to the BIO: replacing it loses nothing.
  SSL_set_bio(session.get(), in, out);
  // The session now owns both BIOs, so in_ and out_ are borrowed pointers that must not be freed
  // separately.
  TlsLayer layer(std::move(session));
  layer.in_ = in;
  layer.out_ = out;
  return layer;
}

void TlsLayer::take_ciphertext(std::string_view bytes) {
  // A memory BIO takes everything it is given.
  BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

Result<std::size_t> TlsLayer::read_plain(std::span<char> out) {
  std::size_t got = 0;
  // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
  // WANT_READ into a failure.
  ERR_clear_error();
  if (SSL_read_ex(session_.get(), out.data(), out.size(), &got) == 1) return got;
  switch (SSL_get_error(session_.get(), 0)) {
    // Zero bytes is no error: no complete record is buffered yet and more ciphertext is needed.
    case SSL_ERROR_WANT_READ: return std::size_t{0};
    case SSL_ERROR_ZERO_RETURN: return Error("connection closed by the broker");
    default: return tls_failure("read from ZOLT broker over TLS");
  }
}

Status TlsLayer::seal(std::string_view plain, std::string& wire) {
  while (!plain.empty()) {
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(session_.get(), plain.data(), plain.size(), &n) != 1) {
      return tls_failure("write to ZOLT broker over TLS");
    }
    plain.remove_prefix(n);
  }
  // Records OpenSSL produced on its own while reading also wait here, so even a call with empty
  // plain text drains them.
  const std::size_t sealed = BIO_ctrl_pending(out_);
  if (sealed > 0) {
    const std::size_t at = wire.size();
    wire.resize(at + sealed);
    BIO_read(out_, wire.data() + at, static_cast<int>(sealed));
  }
  return {};
}

}  // namespace zolt::bench
