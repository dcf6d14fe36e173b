#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/secure.h"
#include "protocol/protocol.h"

namespace zolt::protocol {
namespace {

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();
// EVP update lengths are ints; larger payloads go through in steps of this size.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// Fetched once: an implicit fetch per EVP_*Init would look the algorithm up on every record.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Per record, what OpenSSL costs beyond AES and GHASH is its parameter handling: a ctrl or an
// EVP_CipherInit_ex2 with an IV builds parameters and asks the provider for the IV length again,
// and the provider looks up every name it knows in what it is given. So the contexts keep the key
// schedule; per record the sealing context is given its IV and reads its tag through a one-entry
// parameter array, and the opening context, whose nonce prefix is fixed once, takes the last eight
// bytes of the nonce and the tag in one two-entry array.
EVP_CIPHER_CTX* make_context(std::span<const std::uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (ctx == nullptr || cipher == nullptr ||
      EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    die("initialise AES-256-GCM");
  }
  return ctx;
}

// The opening context's nonces all begin with `prefix`; each record then sets only the rest.
void fix_nonce_prefix(EVP_CIPHER_CTX* ctx, RecordCipher::Prefix prefix) {
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, prefix.data(),
                                        prefix.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) die("initialise AES-256-GCM");
}

std::array<std::uint8_t, 8> big_endian(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

std::array<std::uint8_t, 12> make_nonce(const RecordCipher::Prefix& prefix, std::uint64_t seq) {
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), prefix.data(), prefix.size());
  const auto counter = big_endian(seq);
  std::memcpy(nonce.data() + prefix.size(), counter.data(), counter.size());
  return nonce;
}

bool update_aad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int len = 0;
  return aad.empty() ||
         EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1;
}

// The two AAD parts are mostly adjacent bytes of one record: one update then, which GHASH treats
// exactly as the two.
bool update_aad(EVP_CIPHER_CTX* ctx, std::string_view first, std::string_view second) {
  if (!first.empty() && !second.empty() && first.data() + first.size() == second.data()) {
    return update_aad(ctx, std::string_view(first.data(), first.size() + second.size()));
  }
  return update_aad(ctx, first) && update_aad(ctx, second);
}

bool update_data(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const std::size_t step = size < kMaxStep ? size : kMaxStep;
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(step)) != 1) return false;
    in += step;
    out += step;
    size -= step;
  }
  return true;
}

// Reads "seq": a JSON integer from 1 to 2^64 - 1, no sign, fraction or exponent.
std::optional<std::uint64_t> header_sequence(const Json& header) {
  if (!header.is_object()) return std::nullopt;
  auto it = header.find("seq");
  if (it == header.end()) return std::nullopt;
  std::uint64_t seq = 0;
  if (it->is_number_unsigned()) {
    seq = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < 1) return std::nullopt;
    seq = static_cast<std::uint64_t>(value);
  } else {
    return std::nullopt;
  }
  if (seq == 0) return std::nullopt;
  return seq;
}

}  // namespace

RecordCipher::RecordCipher(std::span<const std::uint8_t> key, Prefix send_prefix,
                           Prefix receive_prefix, bool datagram)
    : send_prefix_(send_prefix), receive_prefix_(receive_prefix), datagram_(datagram) {
  if (key.size() != kKeySize) die("32-byte AES key");
  // The contexts keep the expanded key, so the raw key is not held here.
  seal_ctx_ = make_context(key, true);
  open_ctx_ = make_context(key, false);
  fix_nonce_prefix(open_ctx_, receive_prefix_);
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(seal_ctx_);  // also cleanses the key schedule
  EVP_CIPHER_CTX_free(open_ctx_);
}

RecordCipher::RecordCipher(RecordCipher&& other) noexcept
    : seal_ctx_(std::exchange(other.seal_ctx_, nullptr)),
      open_ctx_(std::exchange(other.open_ctx_, nullptr)),
      send_prefix_(other.send_prefix_),
      receive_prefix_(other.receive_prefix_),
      datagram_(other.datagram_),
      next_send_sequence_(other.next_send_sequence_),
      last_received_sequence_(other.last_received_sequence_),
      highest_received_sequence_(other.highest_received_sequence_),
      window_bits_(other.window_bits_) {}

RecordCipher& RecordCipher::operator=(RecordCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(seal_ctx_);
    EVP_CIPHER_CTX_free(open_ctx_);
    seal_ctx_ = std::exchange(other.seal_ctx_, nullptr);
    open_ctx_ = std::exchange(other.open_ctx_, nullptr);
    send_prefix_ = other.send_prefix_;
    receive_prefix_ = other.receive_prefix_;
    datagram_ = other.datagram_;
    next_send_sequence_ = other.next_send_sequence_;
    last_received_sequence_ = other.last_received_sequence_;
    highest_received_sequence_ = other.highest_received_sequence_;
    window_bits_ = other.window_bits_;
  }
  return *this;
}

std::vector<std::uint64_t> RecordCipher::received_window() const {
  std::vector<std::uint64_t> out;
  for (int i = 63; i >= 0; --i) {
    if ((window_bits_ >> i) & 1U)
      out.push_back(highest_received_sequence_ - static_cast<unsigned>(i));
  }
  return out;
}

ProtocolResult<std::uint64_t> RecordCipher::take_send_sequence() {
  const std::uint64_t seq = next_send_sequence_;
  if (seq == kMaxSequence) return ProtocolError(ProtocolError::Kind::InvalidSequence);
  next_send_sequence_ = seq + 1;
  return seq;
}

ProtocolStatus RecordCipher::seal(std::uint64_t seq, std::string_view aad_prefix,
                                  std::string_view aad_header, std::span<std::uint8_t> data,
                                  std::span<std::uint8_t, kTagSize> tag) {
  return seal(seq, aad_prefix, aad_header, std::span<const std::uint8_t>(data.data(), data.size()),
              data, tag);
}

ProtocolStatus RecordCipher::seal(std::uint64_t seq, std::string_view aad_prefix,
                                  std::string_view aad_header, std::span<const std::uint8_t> plain,
                                  std::span<std::uint8_t> out,
                                  std::span<std::uint8_t, kTagSize> tag) {
  if (plain.size() != out.size()) return ProtocolError(ProtocolError::Kind::InvalidCiphertext);
  const auto nonce = make_nonce(send_prefix_, seq);
  OSSL_PARAM tag_param[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  int len = 0;
  if (EVP_CipherInit_ex2(seal_ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      !update_aad(seal_ctx_, aad_prefix, aad_header) ||
      !update_data(seal_ctx_, plain.data(), out.data(), plain.size()) ||
      EVP_CipherFinal_ex(seal_ctx_, nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_get_params(seal_ctx_, tag_param) != 1) {
    return ProtocolError(ProtocolError::Kind::InvalidCiphertext);
  }
  return ProtocolOk{};
}

ProtocolResult<std::string> RecordCipher::open_record(std::string_view prefix,
                                                      std::string_view header_bytes,
                                                      const Json& header,
                                                      std::string_view ciphertext,
                                                      std::string_view tag) {
  const auto parsed = header_sequence(header);
  if (!parsed) return ProtocolError(ProtocolError::Kind::InvalidSequence);
  return open(*parsed, prefix, header_bytes, ciphertext, tag);
}

ProtocolResult<std::string> RecordCipher::open(std::uint64_t seq, std::string_view aad_prefix,
                                               std::string_view aad_header,
                                               std::string_view ciphertext, std::string_view tag) {
  const ProtocolError invalid_sequence(ProtocolError::Kind::InvalidSequence);
  // Replay test first; nothing changes until the tag has verified.
  if (!datagram_) {
    if (seq <= last_received_sequence_) return invalid_sequence;
  } else {
    const std::uint64_t h = highest_received_sequence_;
    const std::uint64_t reach = seq > kMaxSequence - kWindow ? kMaxSequence : seq + kWindow;
    if (reach <= h) return invalid_sequence;
    if (seq <= h && ((window_bits_ >> (h - seq)) & 1U)) return invalid_sequence;
  }

  if (tag.size() != kTagSize) return ProtocolError(ProtocolError::Kind::InvalidCiphertext);
  std::string plain(ciphertext.size(), '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(plain.data());
  // The nonce is receive_prefix_ || seq: the context holds the prefix, this sets the rest.
  auto invocation = big_endian(seq);
  std::array<std::uint8_t, kTagSize> tag_bytes{};
  std::memcpy(tag_bytes.data(), tag.data(), kTagSize);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, invocation.data(),
                                        invocation.size()),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_bytes.data(),
                                        tag_bytes.size()),
      OSSL_PARAM_construct_end()};
  int len = 0;
  if (EVP_CIPHER_CTX_set_params(open_ctx_, params) != 1 ||
      !update_aad(open_ctx_, aad_prefix, aad_header) ||
      !update_data(open_ctx_, reinterpret_cast<const std::uint8_t*>(ciphertext.data()), data,
                   plain.size()) ||
      EVP_CipherFinal_ex(open_ctx_, nullptr, &len) != 1) {
    // Unauthenticated plaintext never leaves this function.
    secure_wipe(plain.data(), plain.size());
    return ProtocolError(ProtocolError::Kind::InvalidCiphertext);
  }

  if (!datagram_) {
    last_received_sequence_ = seq;
  } else if (seq > highest_received_sequence_) {
    const std::uint64_t shift = seq - highest_received_sequence_;
    window_bits_ = (shift >= kWindow ? 0 : window_bits_ << shift) | 1U;
    highest_received_sequence_ = seq;
  } else {
    window_bits_ |= std::uint64_t{1} << (highest_received_sequence_ - seq);
  }
  return plain;
}

}  // namespace zolt::protocol
