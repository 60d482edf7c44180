#include "core/automation_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/strict_json.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_token_counter{0};

std::string errno_text(int err) { return std::system_category().message(err); }

std::uint64_t unix_seconds(const Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A side file of the lock: `automation.lock` becomes `automation.<kind>.<token>`.
fs::path side_file(const fs::path& lock_path, std::string_view kind, std::string_view token) {
  return lock_path.parent_path() / fmt::format("{}.{}.{}", lock_path.stem().string(), kind, token);
}

// Writes `bytes` to a private file (0600, truncating a leftover of the same name, never following a
// symbolic link). 0 on success, else the errno; `created` tells whether the file came into being.
int write_side_file(const fs::path& path, std::string_view bytes, bool flush, bool& created) {
  created = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  created = true;
  if (const int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    return err;
  }
  if (flush && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

bool lease_live(const LockRecord& r, const Clock& clock) { return unix_seconds(clock) < r.expires_at; }

}  // namespace

std::string LockRecord::to_json_line() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["token"] = token;
  j["tool"] = tool;
  j["acquired_at"] = acquired_at;
  j["expires_at"] = expires_at;
  return dump_compact(j);
}

namespace {

// The file's bytes, or the errno of the failed open or read.
[[nodiscard]] std::expected<std::string, int> read_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<LockRecord> parse_lock_record(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto unsigned_member = [&](const char* name, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > max) return std::nullopt;
    return v;
  };
  auto pid = unsigned_member("pid", UINT32_MAX);
  auto acquired = unsigned_member("acquired_at", UINT64_MAX);
  auto expires = unsigned_member("expires_at", UINT64_MAX);
  auto tool = j.find("tool");
  if (!pid || !acquired || !expires || tool == j.end() || !tool->is_string()) return std::nullopt;
  LockRecord r;
  r.pid = static_cast<std::uint32_t>(*pid);
  r.tool = tool->get<std::string>();
  r.acquired_at = *acquired;
  r.expires_at = *expires;
  if (auto token = j.find("token"); token != j.end()) {
    if (!token->is_string()) return std::nullopt;
    r.token = token->get<std::string>();
  }
  return r;
}

// File identity of a name, not following links; nothing when it cannot be examined.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<LockRecord> read_lock_record(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  return parse_lock_record(*bytes);
}

namespace {

// Renewal where the file system cannot swap two names: the file is replaced only while the name still
// holds the file our record was read from (a reclaim publishes a new file, so a new inode). A window
// between the last check and the rename remains there.
bool renew_by_rename(const fs::path& path, const fs::path& renew_path, std::string_view token) {
  const auto before = identity(path);
  auto record = read_lock_record(path);
  if (!before || !record || record->token != token || identity(path) != before) {
    ::unlink(renew_path.c_str());
    return false;
  }
  if (::rename(renew_path.c_str(), path.c_str()) != 0) {
    ::unlink(renew_path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string new_token(const Clock& clock) {
  const auto n = g_token_counter.fetch_add(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  if (nanos < 0) nanos = 0;
  return fmt::format("{}-{}-{}", static_cast<std::uint32_t>(::getpid()), n, nanos);
}

bool renew(const fs::path& path, std::string_view token, std::chrono::seconds lease, const Clock& clock) {
  auto record = read_lock_record(path);
  if (!record || record->token != token) return false;
  record->expires_at = unix_seconds(clock) + static_cast<std::uint64_t>(lease.count());
  const auto renew_path = side_file(path, "renew", token);
  bool created = false;
  if (write_side_file(renew_path, record->to_json_line(), /*flush=*/false, created) != 0) {
    if (created) ::unlink(renew_path.c_str());
    return true;
  }
  // Swapped in, never renamed over: the holder may have been suspended since the read above, long enough
  // for another process to reclaim the lease and publish its own lock, which a rename would replace. After
  // the swap the side name holds what the lock file held; when that is not ours, it goes back.
  if (::renameat2(AT_FDCWD, renew_path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return renew_by_rename(path, renew_path, token);
    ::unlink(renew_path.c_str());  // ENOENT: the lock file is gone (released or being reclaimed)
    return false;
  }
  auto replaced = read_lock_record(renew_path);
  if (replaced && replaced->token == token) {
    ::unlink(renew_path.c_str());
    return true;
  }
  // Another holder's lock: only our fresh record can stand at the name now, and nobody replaces a live
  // record, so renaming theirs back over it restores exactly what was there.
  if (::rename(renew_path.c_str(), path.c_str()) != 0) ::unlink(renew_path.c_str());
  VLOG_DEBUG("[automation-lock] renewal found another holder's lock and put it back");
  return false;
}

bool restore_lock_file(const fs::path& moved, const fs::path& lock_path) {
  // A rename would replace a lock another process published after ours was moved aside; a link fails
  // when the name is taken, so the newer lock wins.
  const bool restored = ::link(moved.c_str(), lock_path.c_str()) == 0;
  ::unlink(moved.c_str());
  return restored;
}

// ---- LockGuard --------------------------------------------------------------------------------------------

LockGuard::LockGuard(LockGuard&& other) noexcept
    : stop_(std::move(other.stop_)),
      path_(std::move(other.path_)),
      token_(std::move(other.token_)),
      heartbeat_(std::move(other.heartbeat_)) {
  other.stop_.reset();
  other.token_.clear();
}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release();
    stop_ = std::move(other.stop_);
    path_ = std::move(other.path_);
    token_ = std::move(other.token_);
    heartbeat_ = std::move(other.heartbeat_);
    other.stop_.reset();
    other.token_.clear();
  }
  return *this;
}

LockGuard::~LockGuard() { release(); }

void LockGuard::release() {
  if (stop_) stop_->cancel();
  if (heartbeat_.joinable()) heartbeat_.join();
  stop_.reset();
  if (token_.empty()) return;
  const std::string token = std::exchange(token_, {});

  const auto moved = side_file(path_, "release", token);
  if (::rename(path_.c_str(), moved.c_str()) != 0) return;  // already gone
  auto record = read_lock_record(moved);
  if (!record || record->token != token) {
    restore_lock_file(moved, path_);
    return;
  }
  ::unlink(moved.c_str());
  VLOG_DEBUG("[automation-lock] released (pid={}, token={})", static_cast<std::uint32_t>(::getpid()), token);
}

// ---- AutomationLock ---------------------------------------------------------------------------------------

AutomationLock::AutomationLock() : AutomationLock(automation_lock_dir() / "automation.lock") {}

AutomationLock::AutomationLock(fs::path lock_file, const Clock& clock, AutomationLockTiming timing)
    : path_(std::move(lock_file)), clock_(&clock), timing_(timing) {
  // The folder holds who is automating what; only the owner may look in. A failure surfaces later as a
  // file error of acquire.
  if (path_.has_parent_path()) (void)create_private_dir(path_.parent_path());
}

std::expected<LockGuard, std::string> AutomationLock::acquire(std::string_view tool) const {
  const Clock& clock = *clock_;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int attempt = 0; attempt < kAutomationLockAttempts; ++attempt) {
    LockRecord record;
    record.pid = pid;
    record.token = new_token(clock);
    record.tool = std::string(tool);
    record.acquired_at = unix_seconds(clock);
    record.expires_at = record.acquired_at + static_cast<std::uint64_t>(timing_.lease.count());
    const std::string bytes = record.to_json_line();

    const auto tmp = side_file(path_, "tmp", record.token);
    bool created = false;
    if (const int err = write_side_file(tmp, bytes, /*flush=*/true, created); err != 0) {
      if (!created) return std::unexpected(fmt::format("automation lock tmp create failed: {}", errno_text(err)));
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("automation lock write failed: {}", errno_text(err)));
    }
    const int link_err = ::link(tmp.c_str(), path_.c_str()) == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    if (link_err != 0 && link_err != EEXIST) {
      return std::unexpected(fmt::format("automation lock publish failed: {}", errno_text(link_err)));
    }

    if (link_err == 0) {
      VLOG_DEBUG("[automation-lock] acquired for '{}' (pid={}, token={})", tool, pid, record.token);
      LockGuard guard(path_, record.token);
      guard.stop_.emplace();
      try {
        guard.heartbeat_ = std::thread([stop = *guard.stop_, path = path_, token = record.token, lease = timing_.lease,
                                        interval = timing_.heartbeat, &clock] {
          try {
            while (!stop.wait_for(interval)) {
              if (!renew(path, token, lease, clock)) {
                VLOG_DEBUG("[automation-lock] heartbeat stopped: lock ownership lost");
                return;
              }
            }
          } catch (...) {
            // A failing heartbeat only lets the lease run out; the holder's release still cleans up.
          }
        });
      } catch (const std::system_error& e) {
        guard.release();
        return std::unexpected(fmt::format("automation lock heartbeat start failed: {}", e.what()));
      }
      return guard;
    }

    // Locks are published whole (link, rename), so a file that opens is complete. One that is gone was
    // released after our link failed: try again rather than "reclaim" whatever is published next, which
    // could move a live lock aside and let it be put back after its holder released it.
    auto current = read_bytes(path_);
    if (!current && current.error() == ENOENT) continue;
    auto held = current ? parse_lock_record(*current) : std::nullopt;
    if (held && lease_live(*held, clock)) {
      return std::unexpected(fmt::format(
          "Automation is busy: another Agent (pid={}) is running '{}'. Only one Agent can operate the "
          "desktop/browser at a time; retry later.",
          held->pid, held->tool));
    }

    VLOG_WARN("[automation-lock] stale lock detected, reclaiming ({})", path_.string());
    const auto reclaim = side_file(path_, "reclaim", new_token(clock));
    if (::rename(path_.c_str(), reclaim.c_str()) != 0) continue;  // somebody else moved it first
    auto moved = read_lock_record(reclaim);
    if (moved && lease_live(*moved, clock)) {
      // Renewed or re-taken between our read and the move: hand it back.
      restore_lock_file(reclaim, path_);
    } else {
      ::unlink(reclaim.c_str());
    }
  }
  return std::unexpected(
      std::string("automation lock contention: could not acquire after reclaiming a stale lock; retry later."));
}

}  // namespace velkor
