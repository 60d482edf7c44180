#pragma once
// Whether this is the only copy of the program using a store. Every copy holds a shared flock(2) on a file
// beside the store for its whole life; a copy that starts while no other holds it is alone, and may tidy
// what the copies before it left behind (runs still marked as running when they were killed), since
// nothing else can still be working on it. The kernel drops the lock of a copy that dies, however it died.

#include <filesystem>

#include "utils/error.hpp"
#include "utils/process.hpp"

namespace velkor {

class CopyPresence {
 public:
  // Announces this copy at `lock_file` (its folder is made when missing) for the object's life. `alone()`
  // holds while the caller tidies: other copies that start meanwhile wait until `settle()` (or the end of
  // the object) before they announce themselves.
  [[nodiscard]] static Result<CopyPresence> announce(const std::filesystem::path& lock_file);

  // No other copy was present when this one announced itself.
  bool alone() const { return alone_; }
  // Ends the tidying: from now on other copies announce themselves beside this one.
  void settle();

 private:
  UniqueFd fd_;
  bool alone_ = false;
};

}  // namespace velkor
