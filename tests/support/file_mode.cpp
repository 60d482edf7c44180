/*
 * Asks stat for a path's mode, turning an error into a non-fatal gtest failure.
 */
#include "support/file_mode.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace velkor::testing {

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // The mask drops the file type: 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace velkor::testing
