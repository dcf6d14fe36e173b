// File and console helpers of the operator commands: operating-system errors as Error values,
// whole-file reads into wiped buffers, owner-only atomic writes, and unbuffered standard output
// for secrets (stdio's buffer would keep a copy).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/os_error.h"
#include "common/secure.h"

namespace zolt::cli {

using zolt::os_error;

// Appends to `buffer`; when it must grow, the old storage is wiped before it is released.
void append_secret(SecretString& buffer, std::string_view data);

// The whole content of the file descriptor `fd`, up to its end; the os error otherwise.
Result<SecretString> read_all(int fd);
// The whole file as UTF-8 text; "stream did not contain valid UTF-8" when it is not.
Result<SecretString> read_text_file(const std::filesystem::path& path);

// Writes `data` as the whole content of `path`, readable by its owner only: a new temporary file
// (mode 0600) beside it, flushed to disk and renamed over `path`, so that neither a symbolic link
// at `path` nor a reader ever sees a partly written file. Returns the os error.
Status write_private_file(const std::filesystem::path& path, std::string_view data);

// Writes `text` to standard output with write(2), after flushing stdio.
void write_stdout(std::string_view text);

}  // namespace zolt::cli
