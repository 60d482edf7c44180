#pragma once
// Keeps agent processes on one machine from driving the desktop and browser at the same time. The holder
// publishes `automation.lock` (its pid, a token, the tool and an expiry in wall-clock seconds) with a hard
// link, which fails when the name exists, so exactly one publisher wins; a heartbeat thread pushes the
// expiry forward while the tool runs, and a file whose expiry has passed is taken to be left by a dead
// holder and reclaimed. Other programs may follow the same protocol on the same file, so the file format
// and the order of the steps are fixed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor {

inline constexpr std::chrono::seconds kAutomationLockLease{90};
inline constexpr std::chrono::seconds kAutomationLockHeartbeat{30};
inline constexpr int kAutomationLockAttempts = 3;

// The whole content of the lock file: one line of compact JSON, members in this order.
struct LockRecord {
  std::uint32_t pid = 0;
  std::string token;  // may be missing in files of other writers: read as ""
  std::string tool;
  std::uint64_t acquired_at = 0;  // seconds since the epoch
  std::uint64_t expires_at = 0;   // seconds since the epoch; after it the lock counts as abandoned

  std::string to_json_line() const;
  bool operator==(const LockRecord&) const = default;
};

// The record in the file; nothing when it cannot be read or parsed.
std::optional<LockRecord> read_lock_record(const std::filesystem::path& path);

// "{pid}-{n}-{nanos}": process id, a process-wide counter starting at 0, nanoseconds since the epoch.
std::string new_token(const Clock& clock = system_clock());

// Pushes the expiry of our lock to now + lease. False when the file is gone or carries another token (the
// heartbeat then stops); true also when a write failed in a way worth retrying at the next beat.
bool renew(const std::filesystem::path& path, std::string_view token, std::chrono::seconds lease,
           const Clock& clock = system_clock());

// Puts a lock file that was moved aside back under `lock_path`, unless another process published a lock
// there meanwhile (then the moved file is dropped). The moved name is removed either way.
bool restore_lock_file(const std::filesystem::path& moved, const std::filesystem::path& lock_path);

struct AutomationLockTiming {
  std::chrono::seconds lease = kAutomationLockLease;
  std::chrono::nanoseconds heartbeat = kAutomationLockHeartbeat;
};

// The held lock. Dropping it (or release()) stops and joins the heartbeat, then removes the file if it is
// still ours; a file another process put there is left in place.
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

  void release();
  const std::string& token() const { return token_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend class AutomationLock;
  LockGuard(std::filesystem::path path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}

  std::optional<CancelFlag> stop_;
  std::filesystem::path path_;
  std::string token_;
  std::thread heartbeat_;
};

class AutomationLock {
 public:
  // The shared lock file `automation.lock` in automation_lock_dir(); the folder is created (0700).
  AutomationLock();
  // Another lock file (tests, or a caller with its own folder); its folder is created (0700).
  explicit AutomationLock(std::filesystem::path lock_file, const Clock& clock = system_clock(),
                          AutomationLockTiming timing = {});

  // Takes the lock for `tool`, or answers why not ("Automation is busy: ..." while another holder's lease
  // runs). Blocks only on file operations.
  [[nodiscard]] std::expected<LockGuard, std::string> acquire(std::string_view tool) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  const Clock* clock_;
  AutomationLockTiming timing_;
};

}  // namespace velkor
