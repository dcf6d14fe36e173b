/*
 * Moves whole files and secrets between descriptors and memory with direct system calls, retrying
 * those that a signal interrupts. Reading goes from read_text_file through read_all to
 * append_secret, which keeps a growing buffer from leaving copies in freed storage. Writing a file
 * goes to a temporary name first, and the target changes in the last step alone.
 */
#include "main/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace zolt::cli {

// `data` must not point into `buffer`, because growth releases that storage before the append.
// With 4000 bytes held, a capacity of 4096 and 200 more to add, 4200 does not fit, so the new
// capacity is at least max(8192, 4200) = 8192.
void append_secret(SecretString& buffer, std::string_view data) {
  std::string& text = buffer.str();
  if (text.size() + data.size() > text.capacity()) {
    SecretString grown;
    grown.str().reserve(std::max(text.capacity() * 2, text.size() + data.size()));
    grown.str().append(text);
    buffer = std::move(grown);  // wipes the old storage
  }
  buffer.str().append(data);
}

Result<SecretString> read_all(int fd) {
  SecretString content;
  content.str().reserve(4096);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, since the wipe runs before the error is built.
      const int error = errno;
      secure_wipe(chunk, sizeof chunk);
      return os_error(error);
    }
    append_secret(content, std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  secure_wipe(chunk, sizeof chunk);
  return content;
}

Result<SecretString> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  auto content = read_all(fd);
  ::close(fd);
  if (!content.ok()) return std::move(content).error();
  if (!is_valid_utf8(content->view())) return Error("stream did not contain valid UTF-8");
  return content;
}

Status write_private_file(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path parent = path.parent_path();
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems: "keys/a.pem" gives "keys/.a.pem.tmp-XXXXXX", whose X's mkstemp replaces in place.
  std::string temp = (parent / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with O_EXCL and mode 0600, so it never writes through a link.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return os_error(errno);
  auto fail = [&](int error) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error(error);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Data reaches the disk before the rename, so a crash cannot leave the new name on unwritten
  // content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return os_error(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return os_error(error);
  }
  return {};
}

void write_stdout(std::string_view text) {
  // Text still in stdio's buffer must go out first, or it would appear after this text.
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed standard output loses the line, as a failed print would
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zolt::cli
