#pragma once
// Whether this is the only copy of the program using a store. Every copy holds a shared flock(2) on a file
// beside the store for its whole life; a copy that starts while no other holds it is alone, and may tidy
// what the copies before it left behind (runs still marked as running when they were killed), since
// nothing else can still be working on it. The kernel drops the lock of a copy that dies, however it died.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "utils/process.hpp"

namespace velkor {

// How long a starting copy waits for another copy to finish tidying before it gives up announcing itself.
// Tidying marks a few records; a copy that holds the lock alone for longer is stuck.
inline constexpr std::chrono::milliseconds kCopyPresenceWaitBound{10'000};

// Why a copy could not announce itself; `file` is the lock file, `detail` the system's text (empty for Busy).
struct CopyPresenceError {
  enum class Code : std::uint8_t {
    Open,  // the lock file could not be opened or created
    Lock,  // flock(2) failed for another reason than another holder
    Busy,  // another copy held the lock alone for the whole wait bound
  };
  Code code;
  std::filesystem::path file;
  std::string detail;
  std::chrono::milliseconds waited{0};

  std::string to_string() const;
};

class CopyPresence {
 public:
  // Announces this copy at `lock_file` (its folder is made when missing) for the object's life. `alone()`
  // holds while the caller tidies: other copies that start meanwhile wait until `settle()` (or the end of
  // the object) before they announce themselves, for at most `wait_bound` (on the monotonic clock), and then
  // answer Busy.
  [[nodiscard]] static std::expected<CopyPresence, CopyPresenceError> announce(
      const std::filesystem::path& lock_file, std::chrono::milliseconds wait_bound = kCopyPresenceWaitBound);

  // No other copy was present when this one announced itself.
  bool alone() const { return alone_; }
  // Ends the tidying: from now on other copies announce themselves beside this one.
  void settle();

 private:
  UniqueFd fd_;
  bool alone_ = false;
};

}  // namespace velkor
