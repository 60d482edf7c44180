#pragma once
// A lock between programs on a file that every copy of the program in one home reads, changes and writes
// back (annotations, tenets, preferences, the model configuration). Each store already serialises its own
// threads; two copies of the program did not see each other, so one copy's write replaced the other's.
// Holding this lock across the read and the write makes their changes take turns.
//
// The lock is flock(2) on "<file>.lock", a file beside the shared one that is never replaced (the shared
// file itself is replaced by rename on every write, so a lock on it would lock a file no longer there).
// flock locks belong to an open file description: two opens in one process exclude each other as well, and
// the kernel drops the lock when its holder dies, so a killed copy never leaves it held.

#include <chrono>
#include <filesystem>

#include "utils/error.hpp"

namespace velkor {

// Long enough for any store's read-modify-write on a loaded machine; a copy that holds the lock longer is
// stuck, and the caller is told so instead of waiting on.
inline constexpr std::chrono::milliseconds kSharedFileLockWait{15'000};

class SharedFileLock {
 public:
  // Waits up to `bound` for the lock beside `file` (whose folder is made when missing). An error when the
  // lock file cannot be opened or another holder keeps it past the bound.
  [[nodiscard]] static Result<SharedFileLock> acquire(const std::filesystem::path& file,
                                                      std::chrono::milliseconds bound = kSharedFileLockWait);
  // The same for stores whose operations cannot fail on the lock: a failure is logged and an empty lock
  // answered, so the operation goes on as it did before there was a lock.
  static SharedFileLock acquire_or_log(const std::filesystem::path& file,
                                       std::chrono::milliseconds bound = kSharedFileLockWait);
  // The same for a store kept as a folder of files: the lock file sits beside the folder ("<folder>.lock"),
  // so listing the folder never meets it.
  static SharedFileLock acquire_folder_or_log(const std::filesystem::path& folder,
                                              std::chrono::milliseconds bound = kSharedFileLockWait);

  SharedFileLock() = default;
  SharedFileLock(SharedFileLock&& other) noexcept;
  SharedFileLock& operator=(SharedFileLock&& other) noexcept;
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  ~SharedFileLock();

  bool held() const { return fd_ >= 0; }
  // The lock file's path for `file`.
  static std::filesystem::path lock_path(const std::filesystem::path& file);

 private:
  explicit SharedFileLock(int fd) : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

}  // namespace velkor
