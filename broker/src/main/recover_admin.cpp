/*
 * Sets a new administrator password directly in the database of a stopped broker. The
 * configuration supplies the database path, the instance lock keeps the broker out, and the
 * password is either generated or read from the operator. The lock is taken before the password is
 * asked for, so nobody types one in vain while the broker runs.
 */
#include <sys/stat.h>

#include "auth/auth.h"
#include "common/secure.h"
#include "config/config.h"
#include "main/commands.h"
#include "main/files.h"
#include "main/secret_input.h"

namespace zolt::cli {

// The umask comes before any file can be created: a file asked for with mode 0666 ends up 0600.
Status run_recover_admin(const RecoverAdmin& command) {
  ::umask(077);
  ZOLT_TRY(config::BrokerConfig config, config::BrokerConfig::load(command.data_dir));
  // Only the database path is needed from the configuration, so the private keys it loaded are
  // wiped now and do not stay in memory while a prompt waits.
  if (config.encryption.static_private_key)
    secure_wipe(config.encryption.static_private_key->data(),
                config.encryption.static_private_key->size());
  if (config.management.static_private_key)
    secure_wipe(config.management.static_private_key->data(),
                config.management.static_private_key->size());
  const std::filesystem::path sqlite_path = config.storage.sqlite_path;
  // Held in this local until the function returns, so it covers the password change as well as the
  // check.
  auto lock = auth::acquire_instance_lock(sqlite_path);
  if (!lock.ok())
    return std::move(lock).error().context(
        "cannot recover an administrator password while the broker is running; stop the broker "
        "service first");

  // Declared outside the branches because both the change and the final report need it.
  SecretString password;
  if (command.generate) {
    ZOLT_TRY(password, generate_admin_password());
  } else {
    ZOLT_TRY(password, read_new_admin_password(command.password_file, command.password_stdin));
  }
  ZOLT_TRY_STATUS(auth::recover_administrator_password(sqlite_path, command.client_id,
                                                       command.username, password.view()));
  // The password has changed: a lost report must say so, or the operator is left with a
  // password nobody knows and a command that claimed success.
  constexpr const char* kLost =
      "the administrator password was changed but could not be shown; run `zolt-broker "
      "recover-admin` again";
  ZOLT_TRY_STATUS(write_stdout(fmt::format("Administrator password recovered for {}/{}. All portal "
                                           "sessions were revoked. Start the broker, then sign in "
                                           "with the new password.\n",
                                           command.client_id, command.username))
                      .context(std::string(kLost)));
  // Only a generated password is shown; one that was supplied is already known to the operator.
  if (command.generate) {
    SecretString line;
    // The label and newline take 48 bytes, within the 64 reserved beside the password, so the
    // appends never reallocate and leave no stray copy. A 32-character password uses 80 of 96.
    line.str().reserve(64 + password.size());
    line.str().append("Generated administrator password (shown once): ");
    line.str().append(password.view());
    line.str().append("\n");
    ZOLT_TRY_STATUS(write_stdout(line.view()).context(std::string(kLost)));
  }
  return {};
}

}  // namespace zolt::cli
