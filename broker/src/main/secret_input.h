// One secret (a password or a private key) from an inline value, a file, all of standard input,
// or a terminal prompt without echo. Trailing CR and LF characters are removed; an empty result
// is refused. Every buffer that held the secret is wiped, also on errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure.h"

namespace zolt::cli {

// The first source given wins: inline value, file, standard input; otherwise the terminal, which
// must be standard input (a pipe or file there is refused without being read).
Result<SecretString> read_secret(const std::optional<std::string>& inline_value,
                                 const std::optional<std::filesystem::path>& file, bool from_stdin,
                                 std::string_view prompt);

// The new administrator password: from the file or standard input, or typed twice at the terminal
// ("administrator password confirmation does not match" when the entries differ).
Result<SecretString> read_new_admin_password(const std::optional<std::filesystem::path>& file,
                                             bool from_stdin);

// Removes every CR and LF at the end of `text`.
void trim_line_ends(SecretString& text);

}  // namespace zolt::cli
