#include "utils/copy_presence.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace velkor {

namespace fs = std::filesystem;

namespace {

// flock(2) without blocking, retried when a signal interrupts it: 0, or the errno it failed with.
int try_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The first look again comes soon (tidying is short); later ones back off so a stuck holder costs little.
constexpr std::chrono::milliseconds kFirstRetry{2};
constexpr std::chrono::milliseconds kLongestRetry{50};

}  // namespace

std::string CopyPresenceError::to_string() const {
  switch (code) {
    case Code::Open: return fmt::format("cannot open {}: {}", file.string(), detail);
    case Code::Lock: return fmt::format("cannot lock {}: {}", file.string(), detail);
    case Code::Busy:
      return fmt::format(
          "another copy of the program has held {} alone for {} ms while tidying; end the copy that hangs, or "
          "start this one again once it has finished",
          file.string(), waited.count());
  }
  return "copy presence: unknown error";
}

std::expected<CopyPresence, CopyPresenceError> CopyPresence::announce(const fs::path& lock_file,
                                                                       std::chrono::milliseconds wait_bound) {
  std::error_code ec;
  if (lock_file.has_parent_path()) fs::create_directories(lock_file.parent_path(), ec);
  CopyPresence presence;
  presence.fd_.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!presence.fd_) {
    return std::unexpected(CopyPresenceError{CopyPresenceError::Code::Open, lock_file, std::strerror(errno)});
  }
  int failed = try_flock(presence.fd_.get(), LOCK_EX);
  if (failed == 0) {
    presence.alone_ = true;
    return presence;
  }
  // Another copy is present; it holds the lock alone only while it tidies, which ends. flock(2) has no
  // timed form, so the shared lock is tried again until the deadline: a copy that hangs while tidying
  // must not hang every copy started after it.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + wait_bound;
  auto pause = kFirstRetry;
  while (failed == EWOULDBLOCK) {
    failed = try_flock(presence.fd_.get(), LOCK_SH);
    if (failed != EWOULDBLOCK) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(CopyPresenceError{CopyPresenceError::Code::Busy, lock_file, {},
                                               std::chrono::duration_cast<std::chrono::milliseconds>(now - started)});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestRetry);
  }
  if (failed != 0) {
    return std::unexpected(CopyPresenceError{CopyPresenceError::Code::Lock, lock_file, std::strerror(failed)});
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
