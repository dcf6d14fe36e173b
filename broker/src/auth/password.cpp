// Argon2id password hashes in PHC string form.
//
// Verification parses the PHC string itself instead of leaving it to libargon2, whose decoder
// reads a string without "v=" as version 16; a missing version means 19 here, as the PHC
// convention of the hashes we accept says.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <semaphore>
#include <span>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "common/secure.h"

namespace zolt::auth {
namespace {

constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Each run holds about 19 MiB: bound how many run at once so that a burst of Auth requests on a
// large blocking pool cannot exhaust memory.
class HashGate {
 public:
  HashGate() : slots_(static_cast<std::ptrdiff_t>(limit())) {}
  void acquire() { slots_.acquire(); }
  void release() { slots_.release(); }

 private:
  static std::size_t limit() {
    return std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 256);
  }
  std::counting_semaphore<256> slots_;
};

class GateSlot {
 public:
  GateSlot() : gate_(instance()) { gate_.acquire(); }
  ~GateSlot() { gate_.release(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;

 private:
  static HashGate& instance() {
    static HashGate gate;
    return gate;
  }
  HashGate& gate_;
};

// glibc serves a 19 MiB request from a thread's arena once its dynamic mmap threshold has grown
// past that size, and keeps the memory after free: a storm of failed logins on the blocking
// pool's threads left hundreds of MiB resident for good. Each run maps its own memory instead,
// and the system has it back the moment the run ends (libargon2 wipes it before the unmap).
int map_memory(std::uint8_t** memory, std::size_t bytes) {
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(mapped);
  return ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t bytes) {
  ::munmap(memory, bytes);
}

// One Argon2 run under the gate, its memory mapped for the run alone.
int run_argon2(argon2_context& ctx, argon2_type type) {
  ctx.allocate_cbk = map_memory;
  ctx.free_cbk = unmap_memory;
  GateSlot slot;
  return argon2_ctx(&ctx, type);
}

// Unpadded standard base64, as the PHC string form writes salt and hash.
std::string encode_b64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unpadded standard base64, strict: no padding, no stray symbols, no impossible length, no
// non-zero leftover bits.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

struct PhcHash {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t memory_kib = kMemoryKib;
  std::uint32_t time_cost = kTimeCost;
  std::uint32_t parallelism = kParallelism;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

std::optional<PhcHash> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  auto fields = split(text.substr(1), '$');
  PhcHash phc;
  std::size_t i = 0;
  const auto id = fields[i++];
  if (id == "argon2id") {
    phc.type = Argon2_id;
  } else if (id == "argon2i") {
    phc.type = Argon2_i;
  } else if (id == "argon2d") {
    phc.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto v = parse_u32(fields[i++].substr(2));
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    phc.version = *v;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    bool seen_m = false, seen_t = false, seen_p = false;
    for (auto param : split(fields[i++], ',')) {
      const auto eq = param.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const auto name = param.substr(0, eq);
      const auto value = parse_u32(param.substr(eq + 1));
      if (!value) return std::nullopt;
      bool* seen = name == "m" ? &seen_m : name == "t" ? &seen_t : name == "p" ? &seen_p : nullptr;
      if (seen == nullptr || *seen) return std::nullopt;
      *seen = true;
      (name == "m" ? phc.memory_kib : name == "t" ? phc.time_cost : phc.parallelism) = *value;
    }
  }
  // Salt and hash must both be present, and nothing may follow them.
  if (fields.size() != i + 2) return std::nullopt;
  if (fields[i].size() < 4 || fields[i].size() > 64) return std::nullopt;
  auto salt = decode_b64(fields[i]);
  auto hash = decode_b64(fields[i + 1]);
  if (!salt || !hash || hash->size() < 10 || hash->size() > 64) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  if (password.size() > UINT32_MAX)
    return Error("create Argon2id password hash: Password is too long");
  ZOLT_TRY(auto salt, random_array<kSaltBytes>());
  std::array<std::uint8_t, kHashBytes> hash{};
  argon2_context ctx{};
  ctx.out = hash.data();
  ctx.outlen = kHashBytes;
  // libargon2 takes non-const pointers but only reads the password and salt.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt.data();
  ctx.saltlen = kSaltBytes;
  ctx.t_cost = kTimeCost;
  ctx.m_cost = kMemoryKib;
  ctx.lanes = kParallelism;
  ctx.threads = kParallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = run_argon2(ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    secure_wipe(salt);
    return Error::format("create Argon2id password hash: {}", argon2_error_message(rc));
  }
  std::string encoded =
      fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kMemoryKib, kTimeCost,
                  kParallelism, encode_b64(salt), encode_b64(hash));
  secure_wipe(salt);
  secure_wipe(hash);
  return encoded;
}

bool verify_password(std::string_view password, std::string_view phc_hash) {
  auto phc = parse_phc(phc_hash);
  if (!phc) return false;
  SecretBytes computed(phc->hash.size());
  argon2_context ctx{};
  ctx.out = computed.data();
  ctx.outlen = static_cast<std::uint32_t>(computed.size());
  // libargon2 takes non-const pointers but only reads the password and salt.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = phc->salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(phc->salt.size());
  ctx.t_cost = phc->time_cost;
  ctx.m_cost = phc->memory_kib;
  ctx.lanes = phc->parallelism;
  ctx.threads = 1;
  ctx.version = phc->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (password.size() > UINT32_MAX) return false;
  if (run_argon2(ctx, phc->type) != ARGON2_OK) return false;
  return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
}

}  // namespace zolt::auth
