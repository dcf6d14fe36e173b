// The command bodies that run_main dispatches to. Each returns success or its error chain; output
// goes to standard output.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"
#include "main/command_line.h"

namespace zolt::cli {

class Runtime;

// The service; returns after the orderly shutdown, or with the first start-up or accept failure.
Status run_serve(Runtime& runtime, const std::filesystem::path& data_dir);

// Called with the name of each step once it is done ("schema", "configuration written",
// "administrator inserted" inside the store transaction, "administrator committed"): a fault
// hook through which tests stop a bootstrap part-way.
using BootstrapStepHook = std::function<void(std::string_view step)>;
Status run_bootstrap(const Bootstrap& command, const BootstrapStepHook& after_step = {});
Status run_recover_admin(const RecoverAdmin& command);

// A one-time administrator password: 24 random bytes as 32 base64url characters.
Result<SecretString> generate_admin_password();

// True when `text` contains "already exists" (case-sensitive).
bool mentions_already_exists(std::string_view text);

// Runs the parsed command to its end; no subcommand runs the service from "broker/data".
Status run_main(Runtime& runtime, const Args& args);

}  // namespace zolt::cli
