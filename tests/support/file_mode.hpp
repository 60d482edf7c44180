#pragma once
// Permission bits of the files and folders the code under test creates.

#include <filesystem>

namespace velkor::testing {

// The permission bits (mask 07777) of `path`, symbolic links followed; 0, and a test failure, when it
// cannot be examined.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace velkor::testing
