/*
 * Prepares a data directory for first use and creates its administrator with a random password
 * that is printed once. Under an owner-only umask, and with the instance lock held to the end, it
 * creates the schema, then the configuration file, then the administrator. That order lets an
 * interrupted run be repeated: a configuration found with an administrator ends the run with a
 * notice, and one found without continues at the password step. An optional hook is told of each
 * stage reached.
 */
#include <sys/stat.h>

#include <filesystem>

#include "auth/auth.h"
#include "common/base64url.h"
#include "common/secure.h"
#include "config/config.h"
#include "main/commands.h"
#include "main/files.h"

namespace zolt::cli {
namespace {

// The configuration keeps its static private keys in plain strings; wipe them once done.
void wipe_keys(config::BrokerConfig& config) {
  for (auto* key : {&config.encryption.static_private_key, &config.management.static_private_key})
    if (*key) secure_wipe(key->value().data(), key->value().size());
}

// Looks at the entry itself without following links, so a dangling symbolic link counts as present
// and bootstrap tries to load it instead of writing a new file in its place.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

Result<SecretString> generate_admin_password() {
  // 24 bytes are 192 random bits; being a multiple of three, they encode to exactly 32 base64url
  // characters.
  SecretBytes bytes(24);
  ZOLT_TRY_STATUS(random_bytes(bytes.span()));
  return SecretString(base64url_encode(bytes.span()));
}

// The case is recognised by the error's wording alone, so the message from create_administrator
// and this text must stay in step.
bool mentions_already_exists(std::string_view text) {
  return text.find("already exists") != std::string_view::npos;
}

Status run_bootstrap(const Bootstrap& command, const BootstrapStepHook& after_step) {
  auto step = [&](std::string_view name) {
    if (after_step) after_step(name);
  };
  // Everything bootstrap creates (configuration with its key, database, lock) is the owner's.
  ::umask(077);
  ZOLT_TRY(config::BrokerConfig config, config::BrokerConfig::bootstrap_default(command.data_dir));
  struct Wipe {
    config::BrokerConfig& config;
    ~Wipe() { wipe_keys(config); }
  } wipe{config};
  // The override goes in before validate(), so an unusable address is refused before the database
  // directory is created.
  if (command.portal_bind) config.portal.bind = *command.portal_bind;
  ZOLT_TRY_STATUS(config.validate());
  const std::filesystem::path sqlite_path = config.storage.sqlite_path;
  ZOLT_TRY_STATUS(auth::create_database_directory(sqlite_path));
  ZOLT_TRY(auth::InstanceLock lock, auth::acquire_instance_lock(sqlite_path));
  ZOLT_TRY_STATUS(auth::initialize_schema(sqlite_path));
  step("schema");

  // The addresses and limits of the summary: those of the file that will be in use.
  config::BrokerConfig existing;
  const config::BrokerConfig* in_use = &config;
  if (entry_exists(command.data_dir / config::kConfigFileName)) {
    ZOLT_TRY(existing, config::BrokerConfig::load(command.data_dir));
    // The guard above covers only `config`. The loaded copy is needed just for its addresses and
    // limits, so its keys go at once, ahead of every later return.
    wipe_keys(existing);
    ZOLT_TRY(bool has_administrator, auth::has_administrator(sqlite_path));
    if (has_administrator) {
      return write_stdout(fmt::format(
          "ZOLT Broker is already initialized. Existing administrator credentials and portal "
          "settings were preserved.\nPortal: http://{}\nZOLT TCP/UDP: {}\n",
          existing.portal.bind, existing.listener.tcp_bind));
    }
    // An earlier bootstrap stopped after writing the configuration: finish its work rather than
    // report an administrator that does not exist.
    in_use = &existing;
  } else {
    ZOLT_TRY_STATUS(config::write_config_file(config));
    step("configuration written");
  }

  ZOLT_TRY(SecretString password, generate_admin_password());
  Status created = auth::create_administrator(
      sqlite_path, command.bootstrap_client_id, command.bootstrap_username, password.view(),
      static_cast<std::uint64_t>(in_use->limits.max_payload_bytes),
      [&] { step("administrator inserted"); });
  if (!created.ok()) {
    // The configuration was lost but the database kept its administrator: keep that password.
    if (mentions_already_exists(created.error().message())) return {};
    return created;
  }
  step("administrator committed");

  SecretString summary;
  // 512 covers the fixed text and the 32-character password. Growing the string later would move
  // it and leave a copy of the password in freed memory.
  summary.str().reserve(512 + command.bootstrap_client_id.size() +
                        command.bootstrap_username.size() + in_use->portal.bind.size() +
                        in_use->listener.tcp_bind.size());
  fmt::format_to(std::back_inserter(summary.str()),
                 "ZOLT Broker bootstrap complete\n\nPortal: http://{}\nZOLT TCP/UDP: {}\n"
                 "Admin client ID: {}\nAdmin username: {}\nAdmin password (shown once): {}\n\n"
                 "Use the portal to create ZOLT clients, users, allowed services, and "
                 "permissions.\n",
                 in_use->portal.bind, in_use->listener.tcp_bind, command.bootstrap_client_id,
                 command.bootstrap_username, password.view());
  // The administrator is already stored here, so running bootstrap again would only report an
  // initialized broker; hence the pointer to recover-admin.
  return write_stdout(summary.view())
      .context(std::string(
          "the administrator was created but its password could not be shown; set a new one "
          "with `zolt-broker recover-admin --generate`"));
}

}  // namespace zolt::cli
