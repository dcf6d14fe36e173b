/*
 * Obtains a secret from one of four sources and puts them all through the same trimming and empty
 * check. read_secret calls read_source to pick the source, and the terminal branch reads a line
 * while an EchoOff object keeps typing invisible. EchoOff shares the saved terminal settings with
 * a signal handler through globals, so the order in which it sets them matters. A new
 * administrator password typed at the terminal goes through read_secret twice and is compared.
 */
#include "main/secret_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/text.h"
#include "main/files.h"

namespace zolt::cli {
namespace {

constexpr const char* kRequired =
    "secret input is required; use the password/private-key argument, its --*-file option, or "
    "--*-stdin";

// The terminal whose echo is off, for the signal handler that turns it back on. Only one prompt
// is ever active: the commands are single-threaded.
int g_tty_fd = -1;
struct termios g_saved_termios;
// Tells the handler whether g_tty_fd and g_saved_termios are filled in and need applying;
// sig_atomic_t lets it be read and written safely from a signal handler.
volatile std::sig_atomic_t g_echo_off = 0;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// The signal is blocked while its handler runs, so the raised one stays pending and takes its
// default action once this function returns.
extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (g_echo_off) {
    ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_termios);
    g_echo_off = 0;
  }
  // SA_RESETHAND put the default action back; deliver the signal again so it takes effect.
  ::raise(signal_number);
}

// Echo off for its lifetime; turned back on when it ends and by a terminating signal meanwhile.
class EchoOff {
 public:
  EchoOff() = default;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) finish();
  }

  // If the settings cannot be read, nothing has been changed and active_ stays false, so the
  // destructor leaves terminal and signals alone.
  Status start(int fd) {
    if (::tcgetattr(fd, &g_saved_termios) != 0) return os_error(errno);
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline when Enter is pressed, so later output starts on a fresh
    // line.
    quiet.c_lflag |= ECHONL;
    g_tty_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &action, &previous_[i]);
    active_ = true;
    // Set before echo goes off: a signal between the two steps merely restores unchanged settings,
    // whereas the reverse order would leave a gap in which the terminal stayed silent.
    g_echo_off = 1;
    // TCSAFLUSH also discards input typed before the prompt was ready.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      // finish() makes system calls that may overwrite errno.
      const int error = errno;
      finish();
      return os_error(error);
    }
    return {};
  }

 private:
  // The terminal is restored before the old signal actions come back, so a signal in between still
  // meets the restoring handler. Clearing active_ keeps the destructor from doing this a second
  // time after a failed start.
  void finish() {
    if (g_echo_off) ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_termios);
    g_echo_off = 0;
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &previous_[i], nullptr);
    active_ = false;
  }

  bool active_ = false;
  struct sigaction previous_[std::size(kRestoreSignals)]{};
};

Status write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// One line from the terminal with echo off; the line end is kept for the common trim.
Result<SecretString> read_line_without_echo(int fd) {
  EchoOff echo_off;
  ZOLT_TRY_STATUS(echo_off.start(fd));
  SecretString line;
  line.str().reserve(256);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // End of input, such as Ctrl-D on an empty line, returns what was read so far; read_secret
    // refuses it if that is nothing.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    append_secret(line, std::string_view(&c, 1));
    if (c == '\n') break;
  }
  return line;
}

Result<SecretString> read_from_terminal(std::string_view prompt) {
  // Opening /dev/tty keeps the prompt on the terminal even when standard output is redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // The lambda gathers every outcome in one place, so the descriptor is closed on errors too, and
  // only after EchoOff has used it to restore the echo.
  auto line = [&]() -> Result<SecretString> {
    ZOLT_TRY_STATUS(write_all(fd, prompt));
    return read_line_without_echo(fd);
  }();
  ::close(fd);
  return line;
}

Result<SecretString> read_source(const std::optional<std::string>& inline_value,
                                 const std::optional<std::filesystem::path>& file, bool from_stdin,
                                 std::string_view prompt) {
  if (inline_value) {
    if (inline_value->empty()) return Error("secret input must not be empty");
    SecretString copy;
    append_secret(copy, *inline_value);
    return copy;
  }
  if (file) return read_text_file(*file).context("read secret file {}", file->string());
  if (from_stdin) {
    auto content = read_all(STDIN_FILENO);
    if (content.ok() && !is_valid_utf8(content->view()))
      content = Error("stream did not contain valid UTF-8");
    return std::move(content).context("read secret from stdin");
  }
  // Without a terminal on standard input, a script gets an error here instead of hanging at a
  // prompt.
  if (!::isatty(STDIN_FILENO)) return Error(kRequired);
  return read_from_terminal(prompt).context("read secret from terminal");
}

// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Its running time
// does not depend on where the contents differ.
bool same_secret(const SecretString& a, const SecretString& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.view().data(), b.view().data(), a.size()) == 0;
}

}  // namespace

void trim_line_ends(SecretString& text) {
  std::string& s = text.str();
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == '\r' || s[end - 1] == '\n')) --end;
  // Wiped before the resize, which only shortens the string and would leave the bytes in its
  // storage. For "pw\r\n", end is 2 and the last two bytes are cleared; line ends inside the text
  // stay.
  secure_wipe(s.data() + end, s.size() - end);
  s.resize(end);
}

Result<SecretString> read_secret(const std::optional<std::string>& inline_value,
                                 const std::optional<std::filesystem::path>& file, bool from_stdin,
                                 std::string_view prompt) {
  ZOLT_TRY(SecretString secret, read_source(inline_value, file, from_stdin, prompt));
  trim_line_ends(secret);
  // Checked after trimming, so a file holding just a newline counts as empty.
  if (secret.empty()) return Error("secret input must not be empty");
  return secret;
}

Result<SecretString> read_new_admin_password(const std::optional<std::filesystem::path>& file,
                                             bool from_stdin) {
  ZOLT_TRY(SecretString password,
           read_secret(std::nullopt, file, from_stdin, "New administrator password: "));
  // Confirmation guards against typing mistakes nobody could see, so a file or standard input
  // needs none. Reading standard input again would also find it already used up.
  if (file || from_stdin) return password;
  ZOLT_TRY(SecretString confirmation,
           read_secret(std::nullopt, std::nullopt, false, "Confirm new administrator password: "));
  if (!same_secret(password, confirmation))
    return Error("administrator password confirmation does not match");
  return password;
}

}  // namespace zolt::cli
