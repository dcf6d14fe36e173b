#include "main/command_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <memory>

#include "common/text.h"

namespace zolt::cli {
namespace {

constexpr const char* kName = "zolt-broker";
constexpr const char* kVersionLine = "zolt-broker 1.0.5";
// Relative, so it depends on the working directory. run_main names the same path when no
// subcommand is given; the two must agree for a bare `zolt-broker` and `zolt-broker serve` to use
// the same data.
constexpr const char* kDefaultDataDir = "broker/data";
// What "--name=" hands to CLI11 in place of the empty value; no operator types it.
constexpr std::string_view kEmptyValue = "\x1f\x1fzolt-empty-value\x1f\x1f";

// A usage error found after CLI11 accepted the line (a repeated flag, a flag given a value, a
// text that is not UTF-8).
struct UsageError {
  std::string message;
};

// The bound values of every option; CLI11 writes into them while parsing.
struct Values {
  // The initial values here are the real defaults: CLI11 leaves a string alone when its option is
  // absent, and capture_default_str() copies the value into the help text.
  std::string serve_data_dir = kDefaultDataDir;
  std::string generate_key_file;
  std::string public_key_file;
  std::string aes_private_key;
  std::string aes_private_key_file;
  bool aes_private_key_stdin = false;
  std::string bootstrap_data_dir = kDefaultDataDir;
  // Has no default. Whether it was given is read from the option's count, not from the string
  // being empty.
  std::string portal_bind;
  std::string bootstrap_client_id = "zolt-admin";
  std::string bootstrap_username = "admin";
  std::string recover_data_dir = kDefaultDataDir;
  std::string client_id = "zolt-admin";
  std::string username = "admin";
  std::string password_file;
  bool password_stdin = false;
  bool generate = false;
  std::vector<std::string> help_topic;
};

// The options in `app` refer to the fields of `values`, so both live in one object that must stay
// at its address once build_command has bound them. The subcommand pointers are owned by `app` and
// last as long as it does.
struct Definition {
  CLI::App app{"Zolt broker", kName};
  Values values;
  CLI::App* serve = nullptr;
  CLI::App* generate_aes = nullptr;
  CLI::App* generate_management = nullptr;
  CLI::App* management_public = nullptr;
  CLI::App* aes_public = nullptr;
  CLI::App* bootstrap = nullptr;
  CLI::App* recover = nullptr;
  CLI::App* help = nullptr;
  // Options whose value is a text and must be valid UTF-8 (paths are taken as given).
  std::vector<CLI::Option*> texts;
  // Flags: given at most once, never with a value.
  std::vector<CLI::Option*> flags;
};

CLI::Option* add_path(CLI::App* app, const char* name, std::string& value, const char* value_name) {
  return app->add_option(name, value)->type_name(value_name);
}

// Covers every pair in both directions, six for three options. Giving two of them together then
// fails inside CLI11 as a parse error.
void excludes_each_other(std::initializer_list<CLI::Option*> options) {
  for (auto* a : options)
    for (auto* b : options)
      if (a != b) a->excludes(b);
}

std::unique_ptr<Definition> build_command() {
  // Allocated on the heap before any option is bound, so returning it moves only the pointer and
  // the references into `values` stay good.
  auto d = std::make_unique<Definition>();
  auto& app = d->app;
  auto& v = d->values;
  app.set_version_flag("-V,--version", kVersionLine);
  // None or one. With none, to_args leaves the command absent and run_main starts the service.
  app.require_subcommand(0, 1);

  d->serve = app.add_subcommand("serve", "Run the ZOLT broker service");
  add_path(d->serve, "--data-dir", v.serve_data_dir, "DATA_DIR")->capture_default_str();

  d->generate_aes =
      app.add_subcommand("generate-aes-only-private-key",
                         "Generate a base64url X25519 private key for TLS-off ZOLT AES mode");

  d->generate_management =
      app.add_subcommand("generate-management-service-key",
                         "Generate an Ed25519 management-service private key (PKCS#8 PEM)");
  // Being required, a missing option is refused by CLI11 and never reaches to_args. An empty value
  // still does, as an empty path.
  add_path(d->generate_management, "--private-key-file", v.generate_key_file, "PRIVATE_KEY_FILE")
      ->required();

  d->management_public =
      app.add_subcommand("management-service-public-key",
                         "Print the raw base64url Ed25519 public key for a management service key");
  add_path(d->management_public, "--private-key-file", v.public_key_file, "PRIVATE_KEY_FILE")
      ->required();

  d->aes_public = app.add_subcommand(
      "aes-only-public-key", "Derive the X25519 public key clients must pin for TLS-off ZOLT AES");
  auto* key =
      d->aes_public->add_option("--private-key", v.aes_private_key)->type_name("PRIVATE_KEY");
  auto* key_file =
      add_path(d->aes_public, "--private-key-file", v.aes_private_key_file, "PRIVATE_KEY_FILE");
  auto* key_stdin = d->aes_public->add_flag("--private-key-stdin", v.aes_private_key_stdin);
  // At most one source for the key. None is required here, so a line without any of them parses,
  // and the command receives two absent options and a false flag.
  excludes_each_other({key, key_file, key_stdin});
  d->texts.push_back(key);
  d->flags.push_back(key_stdin);

  d->bootstrap = app.add_subcommand(
      "bootstrap",
      "Initialize a Broker database and random browser administrator without requiring operators "
      "to manually create credentials");
  add_path(d->bootstrap, "--data-dir", v.bootstrap_data_dir, "DATA_DIR")->capture_default_str();
  d->texts.push_back(
      d->bootstrap
          ->add_option("--portal-bind", v.portal_bind,
                       "Address for the browser administration portal on first bootstrap")
          ->type_name("PORTAL_BIND"));
  d->texts.push_back(d->bootstrap->add_option("--bootstrap-client-id", v.bootstrap_client_id)
                         ->type_name("BOOTSTRAP_CLIENT_ID")
                         ->capture_default_str());
  d->texts.push_back(d->bootstrap->add_option("--bootstrap-username", v.bootstrap_username)
                         ->type_name("BOOTSTRAP_USERNAME")
                         ->capture_default_str());

  d->recover = app.add_subcommand(
      "recover-admin",
      "Recover an administrator password from the local host while the broker is stopped");
  add_path(d->recover, "--data-dir", v.recover_data_dir, "DATA_DIR")->capture_default_str();
  d->texts.push_back(d->recover->add_option("--client-id", v.client_id)
                         ->type_name("CLIENT_ID")
                         ->capture_default_str());
  d->texts.push_back(d->recover->add_option("--username", v.username)
                         ->type_name("USERNAME")
                         ->capture_default_str());
  auto* password_file = d->recover
                            ->add_option("--password-file", v.password_file,
                                         "Read the replacement password from a protected file")
                            ->type_name("PASSWORD_FILE");
  auto* password_stdin = d->recover->add_flag("--password-stdin", v.password_stdin,
                                              "Read the replacement password from standard input");
  auto* generate = d->recover->add_flag("--generate", v.generate,
                                        "Generate and print a one-time replacement password");
  // As with the key sources, two together are refused, while none at all is left for the command
  // to answer.
  excludes_each_other({password_file, password_stdin, generate});
  d->flags.push_back(password_stdin);
  d->flags.push_back(generate);

  d->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // A positional that collects several words, so `help serve extra` still parses and help_outcome
  // can name all the words in its error.
  d->help->add_option("subcommand", d->values.help_topic, "Print help for the subcommand(s)")
      ->type_name("COMMAND");
  return d;
}

// The subcommand named first on the line, for the usage line of an error.
const CLI::App* named_subcommand(const Definition& d, const std::vector<std::string>& argv) {
  // Reads the raw arguments, since an error can come before CLI11 has selected anything. Words
  // starting with a dash are skipped and the first other word decides: `--x serve` gives serve,
  // while `srve` gives null and so the general usage line.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].empty() && argv[i][0] == '-') continue;
    // The empty filter returns all defined subcommands; the overload without an argument returns
    // only those parsed.
    for (const CLI::App* sub : d.app.get_subcommands({}))
      if (sub->get_name() == argv[i]) return sub;
    return nullptr;
  }
  return nullptr;
}

std::string usage_line(const Definition& d, const std::vector<std::string>& argv) {
  const CLI::App* sub = named_subcommand(d, argv);
  if (sub == nullptr) return fmt::format("Usage: {} [OPTIONS] [SUBCOMMAND]", kName);
  // For example, generate-aes-only-private-key has just the help flag, a count of 1, and so shows
  // no [OPTIONS].
  const bool has_options = sub->get_options().size() > 1;  // the help flag is always there
  return fmt::format("Usage: {} {}{}", kName, sub->get_name(), has_options ? " [OPTIONS]" : "");
}

ParseExit usage_error(const Definition& d, const std::vector<std::string>& argv,
                      const std::string& message) {
  // Status 2 with everything on standard error; standard output stays empty.
  return ParseExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(d, argv))};
}

// CLI11 counts a repeated flag and accepts "--flag=false"; both are usage errors here.
std::optional<std::string> check_flag_syntax(const Definition& d,
                                             const std::vector<std::string>& argv) {
  // Must run before the parse. With `--generate=false`, the long name "generate" gives the prefix
  // "--generate=", which matches and is refused.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (const CLI::Option* flag : d.flags) {
      for (const std::string& name : flag->get_lnames()) {
        if (argv[i].rfind("--" + name + "=", 0) == 0)
          return fmt::format("unexpected value for the flag --{}; it takes no value", name);
      }
    }
    // The help and version flags are not in `flags`, so they are listed by hand. The message drops
    // the final '=': "--help=" is reported as --help.
    for (const char* name : {"--help=", "--version="})
      if (argv[i].rfind(name, 0) == 0)
        return fmt::format("unexpected value for the flag {}; it takes no value",
                           std::string(name, std::strlen(name) - 1));
  }
  return std::nullopt;
}

std::optional<std::string> check_after_parse(const Definition& d) {
  // CLI11 keeps one result for each time a flag is given, so `--generate --generate` counts 2.
  for (const CLI::Option* flag : d.flags)
    if (flag->count() > 1)
      return fmt::format("the argument '{}' cannot be used multiple times", flag->get_name());
  for (const CLI::Option* text : d.texts)
    for (const std::string& value : text->results())
      if (!is_valid_utf8(value))
        return fmt::format("invalid UTF-8 was detected in the value of {}", text->get_name());
  return std::nullopt;
}

// True when some subcommand has an option `name` ("--client-id") that takes a value.
bool takes_value(const Definition& d, const std::string& name) {
  // Searches all subcommands, not just the one selected, because nothing has been parsed yet. A
  // flag expects no values and gives false, as does an unknown name, which is then left for CLI11
  // to refuse.
  for (const CLI::App* sub : d.app.get_subcommands({})) {
    const CLI::Option* option = sub->get_option_no_throw(name);
    if (option != nullptr && option->get_expected_min() > 0) return true;
  }
  return false;
}

void restore_empty_values(Values& v) {
  for (std::string* value :
       {&v.serve_data_dir, &v.generate_key_file, &v.public_key_file, &v.aes_private_key,
        &v.aes_private_key_file, &v.bootstrap_data_dir, &v.portal_bind, &v.bootstrap_client_id,
        &v.bootstrap_username, &v.recover_data_dir, &v.client_id, &v.username, &v.password_file})
    if (*value == kEmptyValue) value->clear();
}

std::optional<std::filesystem::path> optional_path(const CLI::App* app, const char* name,
                                                   const std::string& value) {
  // The count tells an absent option from an empty one: without `--private-key-file` the result is
  // nullopt, with `--private-key-file=` it is an empty path. get_option throws for a name that is
  // not defined, so the spelling must match build_command.
  if (app->get_option(name)->count() == 0) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> optional_text(const CLI::App* app, const char* name,
                                         const std::string& value) {
  if (app->get_option(name)->count() == 0) return std::nullopt;
  return value;
}

ParseOutcome help_outcome(const Definition& d, const std::vector<std::string>& argv) {
  const auto& topics = d.values.help_topic;
  // App::help() would describe the selected subcommand, which is `help` itself here.
  auto help_of = [](const CLI::App* app) {
    return app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
  };
  // No topic prints the program's own help and one known name prints that subcommand's. Anything
  // else, even `help serve extra`, is a usage error that quotes all the words.
  if (topics.empty()) return ParseExit{0, help_of(&d.app), ""};
  for (const CLI::App* sub : d.app.get_subcommands({})) {
    if (sub->get_name() == topics.front() && topics.size() == 1)
      return ParseExit{0, help_of(sub), ""};
  }
  return usage_error(d, argv, fmt::format("unrecognized subcommand '{}'", fmt::join(topics, " ")));
}

Args to_args(const Definition& d) {
  const auto& v = d.values;
  Args args;
  // At most one branch can hold, because the parser allows a single subcommand, so their order
  // does not matter. `help` is answered before this function is called.
  if (d.serve->parsed()) {
    args.command = Serve{v.serve_data_dir};
  } else if (d.generate_aes->parsed()) {
    args.command = GenerateAesOnlyPrivateKey{};
  } else if (d.generate_management->parsed()) {
    args.command = GenerateManagementServiceKey{v.generate_key_file};
  } else if (d.management_public->parsed()) {
    args.command = ManagementServicePublicKey{v.public_key_file};
  } else if (d.aes_public->parsed()) {
    // The two optionals and the flag keep the three sources apart, so an empty key that was given
    // is not mistaken for one that was not.
    args.command =
        AesOnlyPublicKey{optional_text(d.aes_public, "--private-key", v.aes_private_key),
                         optional_path(d.aes_public, "--private-key-file", v.aes_private_key_file),
                         v.aes_private_key_stdin};
  } else if (d.bootstrap->parsed()) {
    // The client ID and username are plain strings because they have defaults; the portal address
    // stays optional so that run_bootstrap overrides the configuration only when it was given.
    args.command =
        Bootstrap{v.bootstrap_data_dir, optional_text(d.bootstrap, "--portal-bind", v.portal_bind),
                  v.bootstrap_client_id, v.bootstrap_username};
  } else if (d.recover->parsed()) {
    args.command = RecoverAdmin{
        v.recover_data_dir, v.client_id,
        v.username,         optional_path(d.recover, "--password-file", v.password_file),
        v.password_stdin,   v.generate};
  }
  return args;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  auto d = build_command();
  if (auto message = check_flag_syntax(*d, argv)) return usage_error(*d, argv, *message);
  // CLI11 consumes its argument vector from the back. It refuses "--name=" as a value missing;
  // here it gives the option the empty value, as "--name VALUE" would, and the command's own
  // check answers it. A stand-in value carries it through CLI11.
  std::vector<std::string> rest;
  rest.reserve(argv.size());
  for (auto it = argv.rbegin(); it != argv.rend(); ++it) {
    // The first '=' must also be the last character. `--client-id=` has 12 characters with '=' at
    // index 11, so it matches, while `--username=a=` does not because its first '=' comes earlier.
    // The length test keeps out a bare "--=".
    const bool empty_value = it->size() > 3 && it->starts_with("--") &&
                             it->find('=') == it->size() - 1 &&
                             takes_value(*d, it->substr(0, it->size() - 1));
    rest.push_back(empty_value ? *it + std::string(kEmptyValue) : *it);
  }
  // The copy is reversed, so the program path is its last element: serve --data-dir x becomes x,
  // --data-dir, serve, program. An empty `argv` has nothing to remove.
  if (!rest.empty()) rest.pop_back();
  // CLI11 reports help and version by throwing types derived from ParseError. Their handlers must
  // stay above the general one, or a request for help would end as a usage error with status 2.
  try {
    d->app.parse(rest);
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string(kVersionLine) + "\n", ""};
  } catch (const CLI::CallForHelp&) {
    // Describes the selected subcommand if there is one, so `serve --help` prints the options of
    // serve.
    return ParseExit{0, d->app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, d->app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(*d, argv, e.what());
  }
  if (auto message = check_after_parse(*d)) return usage_error(*d, argv, *message);
  restore_empty_values(d->values);
  // Must come before to_args, which has no branch for `help` and would return an absent command,
  // starting the service instead of printing help.
  if (d->help->parsed()) return help_outcome(*d, argv);
  return to_args(*d);
}

}  // namespace zolt::cli
