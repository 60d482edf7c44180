#include "utils/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor {

namespace fs = std::filesystem;

fs::path SharedFileLock::lock_path(const fs::path& file) {
  fs::path out = file;
  out += ".lock";
  return out;
}

Result<SharedFileLock> SharedFileLock::acquire(const fs::path& file, std::chrono::milliseconds bound) {
  const fs::path path = lock_path(file);
  if (path.has_parent_path()) {
    if (auto made = create_data_dirs(path.parent_path()); !made) return fail(made.error());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(VelkorError::io(fmt::format("open lock file {}: {}", path.string(),
                                            std::error_code(errno, std::generic_category()).message())));
  }
  SharedFileLock lock(fd);
  // flock cannot wait with a time-out, so a held lock is tried again after short, growing pauses.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return fail(VelkorError::io(fmt::format("lock {}: {}", path.string(),
                                              std::error_code(err, std::generic_category()).message())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(VelkorError::io(fmt::format(
          "{} is being changed by another copy of the program, which has held it for over {} ms; try again",
          file.string(), bound.count())));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return lock;
}

SharedFileLock SharedFileLock::acquire_or_log(const fs::path& file, std::chrono::milliseconds bound) {
  auto lock = acquire(file, bound);
  if (lock) return std::move(*lock);
  VLOG_WARN("[fs] changing {} without the lock between copies of the program: {}", file.string(),
            lock.error().to_string());
  return {};
}

SharedFileLock SharedFileLock::acquire_folder_or_log(const fs::path& folder, std::chrono::milliseconds bound) {
  // "a/b/" names the folder b as "a/b" does; its lock is "a/b.lock" either way.
  const fs::path named = folder.has_filename() ? folder : folder.parent_path();
  return acquire_or_log(named, bound);
}

SharedFileLock::SharedFileLock(SharedFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SharedFileLock& SharedFileLock::operator=(SharedFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SharedFileLock::~SharedFileLock() { release(); }

void SharedFileLock::release() noexcept {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace velkor
