/*
 * Supplies the values a configuration starts from or falls back on: bind addresses, a bootstrap
 * record with a fresh random key, a copy without keys, and the log directory. The functions share
 * no state, and `bootstrap_default` neither validates nor writes the record it returns.
 */
#include "common/base64url.h"
#include "config/config.h"

namespace zolt::config {

std::string default_portal_bind() { return "0.0.0.0:8080"; }
std::string default_management_bind() { return "127.0.0.1:6690"; }

Result<BrokerConfig> BrokerConfig::bootstrap_default(const std::filesystem::path& data_dir) {
  // A failing generator must fail the bootstrap: a predictable static key would be pinned by
  // every client.
  auto key = random_array<32>();
  if (!key.ok()) return std::move(key).error().context("generate ZOLT static private key");
  BrokerConfig config;
  config.encryption.static_private_key = base64url_encode(*key);
  // Only the raw bytes are wiped; the encoded key lives on in `config`.
  secure_wipe(*key);
  config.listener.tcp_bind = "0.0.0.0:6688";
  config.listener.udp_bind = "0.0.0.0:6688";
  config.encryption.enabled = true;
  config.storage.sqlite_path = data_dir / "zolt-broker.sqlite3";
  config.logging.directory = data_dir / "logs";
  return config;
}

BrokerConfig BrokerConfig::redacted() const {
  BrokerConfig copy = *this;
  copy.encryption.static_private_key.reset();
  copy.management.static_private_key.reset();
  return copy;
}

std::filesystem::path effective_log_directory(const BrokerConfig& config) {
  if (config.logging.directory) return *config.logging.directory;
  std::filesystem::path parent = config.storage.sqlite_path.parent_path();
  // A bare file name has an empty parent, so the logs go to `./logs`.
  if (parent.empty()) parent = ".";
  return parent / "logs";
}

}  // namespace zolt::config
