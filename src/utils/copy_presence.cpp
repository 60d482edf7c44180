#include "utils/copy_presence.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace velkor {

namespace fs = std::filesystem;

Result<CopyPresence> CopyPresence::announce(const fs::path& lock_file) {
  std::error_code ec;
  if (lock_file.has_parent_path()) fs::create_directories(lock_file.parent_path(), ec);
  CopyPresence presence;
  presence.fd_.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!presence.fd_) {
    return fail(VelkorError::io(fmt::format("cannot open {}: {}", lock_file.string(), std::strerror(errno))));
  }
  int got = 0;
  do {
    got = ::flock(presence.fd_.get(), LOCK_EX | LOCK_NB);
  } while (got != 0 && errno == EINTR);
  if (got == 0) {
    presence.alone_ = true;
    return presence;
  }
  if (errno != EWOULDBLOCK) {
    return fail(VelkorError::io(fmt::format("cannot lock {}: {}", lock_file.string(), std::strerror(errno))));
  }
  // Another copy is present; it holds the lock alone only while it tidies, which ends.
  do {
    got = ::flock(presence.fd_.get(), LOCK_SH);
  } while (got != 0 && errno == EINTR);
  if (got != 0) {
    return fail(VelkorError::io(fmt::format("cannot lock {}: {}", lock_file.string(), std::strerror(errno))));
  }
  return presence;
}

void CopyPresence::settle() {
  // Converting the exclusive lock to a shared one lets the copies waiting in announce() in.
  if (fd_) {
    while (::flock(fd_.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace velkor
