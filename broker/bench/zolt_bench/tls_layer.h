// Private to zolt-bench: the TLS 1.3 session of a connection that the test client handed over,
// run over memory buffers so that the event loop keeps the socket's reads and writes to itself:
// one read's ciphertext is opened in one go, and the records of one batch leave sealed in as few
// TLS records as they fit in, in one write. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/zolt_client.h"

struct bio_st;

namespace zolt::bench {

class TlsLayer {
 public:
  // Takes the session over from its socket. What it had read ahead or decrypted but not yet
  // returned stays inside it and comes out of the first read_plain() calls.
  static Result<TlsLayer> adopt(test::TlsSession session);

  // Hands over ciphertext read from the socket.
  void take_ciphertext(std::string_view bytes);
  // Plaintext into `out`, at most one TLS record's worth; 0 when the session needs ciphertext
  // first. Errors: the broker ended the session ("connection closed by the broker"), or it does
  // not open.
  Result<std::size_t> read_plain(std::span<char> out);
  // Seals `plain` (none: only what the session has to send of its own accord) and appends every
  // byte for the socket to `wire`.
  Status seal(std::string_view plain, std::string& wire);

 private:
  explicit TlsLayer(test::TlsSession session) : session_(std::move(session)) {}

  test::TlsSession session_;
  ::bio_st* in_ = nullptr;   // owned by the session
  ::bio_st* out_ = nullptr;  // owned by the session
};

}  // namespace zolt::bench
