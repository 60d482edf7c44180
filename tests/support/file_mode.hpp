#pragma once
// Permission bits of the files and folders the code under test creates.

#include <sys/stat.h>

#include <filesystem>

namespace velkor::testing {

// The permission bits (mask 07777) of `path`, symbolic links followed; 0, and a test failure, when it
// cannot be examined.
unsigned file_mode(const std::filesystem::path& path);

// Sets the process umask for a scope (the usual 022 shows files that would be readable by others).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace velkor::testing
