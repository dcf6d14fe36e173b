// The single-instance lock: an exclusive, non-blocking flock on "<database>.lock", held while the
// file stays open.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "auth/auth.h"

namespace zolt::auth {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor of the open file drops the flock
    fd_ = -1;
  }
}

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& sqlite_path) {
  const std::filesystem::path lock_path = sqlite_path.string() + ".lock";
  const auto parent = lock_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(ec.message()).context("create SQLite lock directory {}", parent.string());
  }
  // Owner-only, never truncated: a lock file left by an earlier run is simply reused.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(std::strerror(errno)).context("open SQLite lock {}", lock_path.string());
  }
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    lock.release();
    return Error(std::strerror(err))
        .context("ZOLT Broker owns {}; use the authenticated management listener while it is "
                 "running",
                 sqlite_path.string());
  }
  return lock;
}

}  // namespace zolt::auth
