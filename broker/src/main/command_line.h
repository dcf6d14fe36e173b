// The zolt-broker command line: the parsed record and the parser built on CLI11.
//
// parse_command_line never exits and never prints: it returns either the parsed Args or the text
// and exit status that the process must end with (help and version: 0, usage errors: 2).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zolt::cli {

struct Serve {
  std::filesystem::path data_dir;
};
struct GenerateAesOnlyPrivateKey {};
struct GenerateManagementServiceKey {
  std::filesystem::path private_key_file;
};
struct ManagementServicePublicKey {
  std::filesystem::path private_key_file;
};
struct AesOnlyPublicKey {
  std::optional<std::string> private_key;
  std::optional<std::filesystem::path> private_key_file;
  bool private_key_stdin = false;
};
struct Bootstrap {
  std::filesystem::path data_dir;
  std::optional<std::string> portal_bind;
  std::string bootstrap_client_id;
  std::string bootstrap_username;
};
struct RecoverAdmin {
  std::filesystem::path data_dir;
  std::string client_id;
  std::string username;
  std::optional<std::filesystem::path> password_file;
  bool password_stdin = false;
  bool generate = false;
};

using Command = std::variant<Serve, GenerateAesOnlyPrivateKey, GenerateManagementServiceKey,
                             ManagementServicePublicKey, AesOnlyPublicKey, Bootstrap, RecoverAdmin>;

struct Args {
  std::optional<Command> command;  // absent: no subcommand, which runs the service
};

// What the process prints and its status when the command line asks for help or version, or is
// wrong.
struct ParseExit {
  int status = 0;   // 0 for help and version, 2 for a usage error
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using ParseOutcome = std::variant<Args, ParseExit>;

// Parses `argv` (argv[0] is the program path and is not matched).
ParseOutcome parse_command_line(const std::vector<std::string>& argv);

}  // namespace zolt::cli
