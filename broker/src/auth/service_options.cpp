/*
 * Builds the credential service's options from the storage section's database path and cache
 * limits; any other option keeps its default.
 */
#include "auth/auth.h"
#include "config/config.h"

namespace zolt::auth {

CredentialServiceOptions credential_options(const config::BrokerConfig& config) {
  CredentialServiceOptions options;
  options.sqlite_path = config.storage.sqlite_path;
  options.auth_cache_seconds = config.storage.auth_cache_seconds;
  options.auth_cache_entries = config.storage.auth_cache_entries;
  return options;
}

}  // namespace zolt::auth
