// The broker's configuration: one record per section of the commented TOML file `zolt.toml` in the
// data directory, with every default, the checks a configuration must pass before it runs, the
// file reader and writer, the JSON form of the portal's settings page, and that page's lookup and
// save of the running broker's file.
//
// Default-constructed records hold the value of every absent key. All functions are pure except
// `load` (reads the file), `write_config_file` (replaces it; serialised within the process),
// `bootstrap_default` (draws a random key) and the two runtime operations (file and store; run
// them on the blocking pool). Any thread may call any of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/secure.h"

namespace zolt::config {

inline constexpr std::string_view kConfigFileName = "zolt.toml";

// The bind addresses of a present `[portal]` or `[management]` section that omits `bind`.
std::string default_portal_bind();      // "0.0.0.0:8080"
std::string default_management_bind();  // "127.0.0.1:6690"

// A decoded static X25519 private key; wiped when released.
struct StaticKey {
  std::array<std::uint8_t, 32> bytes{};

  StaticKey() = default;
  StaticKey(const StaticKey&) = default;
  StaticKey& operator=(const StaticKey&) = default;
  ~StaticKey() { secure_wipe(bytes); }
  std::span<const std::uint8_t, 32> span() const { return bytes; }
};

struct ListenerConfig {
  std::string tcp_bind;  // required in the file and the JSON form
  std::string udp_bind;  // required in the file and the JSON form
  bool operator==(const ListenerConfig&) const = default;
};

struct TlsConfig {
  bool enabled = false;
  std::filesystem::path certificate_file;
  std::filesystem::path private_key_file;
  bool operator==(const TlsConfig&) const = default;
};

struct EncryptionConfig {
  bool enabled = false;
  std::optional<std::string> static_private_key;  // unpadded base64url of 32 bytes

  // None when encryption is off or no key is set; otherwise the 32 decoded bytes, or
  // "decode encryption.static_private_key as base64url" / "... must decode to exactly 32 bytes".
  Result<std::optional<StaticKey>> decode_static_key() const;
  bool operator==(const EncryptionConfig&) const = default;
};

struct TransportConfig {
  bool allow_insecure_tcp_udp = false;
  bool operator==(const TransportConfig&) const = default;
};

struct LimitsConfig {
  std::size_t max_connections = 2000;
  std::size_t max_header_bytes = 1024;
  std::size_t max_payload_bytes = 65536;
  std::size_t max_outbound_queue_bytes = 4194304;
  std::uint64_t idle_timeout_seconds = 120;
  std::uint64_t subscriber_resume_ttl_seconds = 300;
  bool operator==(const LimitsConfig&) const = default;
};

struct TopicDefaults {
  std::size_t max_bytes = 67108864;
  std::size_t max_messages = 10000;
  std::uint64_t max_age_seconds = 600;
  bool operator==(const TopicDefaults&) const = default;
};

struct StorageConfig {
  std::filesystem::path sqlite_path = "data/zolt-broker.sqlite3";
  std::optional<std::string> unix_owner_user;
  std::optional<std::string> unix_owner_group;
  std::uint64_t auth_cache_seconds = 30;
  std::size_t auth_cache_entries = 4096;
  bool operator==(const StorageConfig&) const = default;
};

struct LoggingConfig {
  std::optional<std::filesystem::path> directory;  // none: see effective_log_directory
  std::uint16_t retention_days = 7;
  std::uint64_t max_file_bytes = 104857600;
  bool operator==(const LoggingConfig&) const = default;
};

struct ManagementConfig {
  bool enabled = false;
  std::string bind = default_management_bind();
  bool encryption_enabled = false;
  std::optional<std::string> static_private_key;  // unpadded base64url of 32 bytes
  std::size_t max_request_bytes = 65536;
  std::uint64_t authentication_timeout_seconds = 10;
  std::uint64_t request_timeout_seconds = 15;

  // None unless `enabled` and `encryption_enabled` are both on and a key is set; otherwise as
  // EncryptionConfig::decode_static_key with "management." in its messages.
  Result<std::optional<StaticKey>> decode_static_key() const;
  bool operator==(const ManagementConfig&) const = default;
};

struct PortalConfig {
  std::string bind = default_portal_bind();
  bool enabled = true;
  TlsConfig tls;
  bool operator==(const PortalConfig&) const = default;
};

struct BrokerConfig {
  ListenerConfig listener;
  TlsConfig tls;
  EncryptionConfig encryption;
  TransportConfig transport;
  LimitsConfig limits;
  TopicDefaults topic_defaults;
  StorageConfig storage;
  LoggingConfig logging;
  ManagementConfig management;
  PortalConfig portal;

  // Reads `zolt.toml` in `data_dir`, maps and validates it. Errors: "read ZOLT configuration
  // {path}; run `zolt-broker bootstrap` first", "parse ZOLT TOML configuration" over the reader's
  // positioned error, or the validation error unchanged.
  static Result<BrokerConfig> load(const std::filesystem::path& data_dir);

  // AES-only mode with a fresh random static key, the database and logs inside `data_dir`. Fails
  // only when the random generator fails.
  static Result<BrokerConfig> bootstrap_default(const std::filesystem::path& data_dir);

  // The first failing check, with its fixed message; changes nothing.
  Status validate() const;

  BrokerConfig clone() const { return *this; }
  // A copy with both static private keys unset.
  BrokerConfig redacted() const;

  // The settings document: every member present, unset optional values null. Fails only with
  // "path contains invalid UTF-8 characters".
  Result<Json> to_json() const;
  // Reads a request body; errors are "{message} at line {l} column {c}".
  static Result<BrokerConfig> from_json(std::string_view body);

  bool operator==(const BrokerConfig&) const = default;
};

// `logging.directory` when set, else the parent of `storage.sqlite_path` (or ".") joined with
// "logs".
std::filesystem::path effective_log_directory(const BrokerConfig& config);

// Maps a TOML document onto a record without validating it; the error is the reader's
// positioned text.
Result<BrokerConfig> parse_config_toml(std::string_view text);

// The commented text of `zolt.toml` for `config`.
std::string render_config_toml(const BrokerConfig& config);

// Writes `zolt.toml` in the parent directory of `storage.sqlite_path` through `zolt.toml.tmp`,
// copying the previous file to `zolt.toml.bak`. Files are private to the owner (0600), a created
// data directory 0700. Refuses, before touching anything, an integer the file cannot hold.
Status write_config_file(const BrokerConfig& config);

// A TOML string value for `text`, in the first of the basic, literal, multi-line basic, escaped
// and multi-line literal forms that can hold it.
std::string encode_toml_string(std::string_view text);

// ---- The settings page of the running broker ---------------------------------------------
// Both find `zolt.toml` in the parent directory of the database the service opened,
// `sqlite_path` ("ZOLT database has no parent directory" when it has none).

// The file's current configuration (load errors unchanged), without its static keys.
Result<BrokerConfig> lookup_runtime_configuration(const std::filesystem::path& sqlite_path);

// Whether two spellings name the same database by the save's rule: '/' and '\' both separate,
// repeated and trailing separators and inner "." components do not count, names compare exactly,
// nothing is resolved (so an absolute and a relative form differ).
bool same_database_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes the save's audit row into the store at `sqlite_path`. The credential store supplies it;
// the configuration cannot depend on the store.
using RuntimeAuditWriter =
    std::function<Status(const std::filesystem::path& sqlite_path, std::string_view actor)>;

// Rewrites the file with `submitted`: the current file must load; `storage.sqlite_path` must name
// `sqlite_path` (compared by components); a static key left unset keeps the stored one; then
// validate, write, and record the audit row. A failure of the audit row leaves the new file.
Status save_runtime_configuration(const std::filesystem::path& sqlite_path, BrokerConfig submitted,
                                  std::string_view actor, const RuntimeAuditWriter& write_audit);

}  // namespace zolt::config
