#pragma once
// How this process maps a file, as the system reports it (the VmFlags of /proc/self/smaps): a test can tell
// a map whose missing pages are read one at a time ("rr") from one read with the system's read-around.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"

namespace velkor::store::testing {

// A folder on a disk, for a test about reads from one: cmake/run-tests.sh keeps the tests' files in memory,
// where nothing leaves the page cache, and names the disk's temporary folder in VELKOR_TEST_DISK_TMPDIR.
inline std::unique_ptr<velkor::testing::TempDir> temp_dir_on_disk() {
  velkor::testing::ScopedEnv env;
  if (const char* disk = std::getenv("VELKOR_TEST_DISK_TMPDIR"); disk != nullptr && *disk != '\0') env.set("TMPDIR", disk);
  return std::make_unique<velkor::testing::TempDir>();
}

// The VmFlags of every mapping of `file` this process holds, in address order.
inline std::vector<std::string> map_flags_of(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string target = std::filesystem::weakly_canonical(file, ec).string();
  std::ifstream smaps("/proc/self/smaps");
  std::vector<std::string> out;
  std::string line;
  bool ours = false;
  while (std::getline(smaps, line)) {
    if (line.starts_with("VmFlags:")) {
      if (ours) out.push_back(line.substr(8) + " ");
      ours = false;
      continue;
    }
    // A mapping's first line: "begin-end perms offset device inode   path".
    const std::string range = line.substr(0, line.find(' '));
    const auto dash = range.find('-');
    bool is_range = dash != std::string::npos && dash > 0 && dash + 1 < range.size();
    for (std::size_t i = 0; is_range && i < range.size(); ++i) {
      is_range = i == dash || std::isxdigit(static_cast<unsigned char>(range[i])) != 0;
    }
    if (!is_range) continue;
    const auto slash = line.find('/');
    ours = slash != std::string::npos && line.substr(slash) == target;
  }
  return out;
}

// Whether a mapping's flags say its missing pages are read alone.
inline bool read_by_page(const std::string& flags) { return flags.find(" rr ") != std::string::npos; }

// Drops `file` from the page cache (written back first), as after a restart: its next reads go to the disk.
inline void drop_from_page_cache(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace velkor::store::testing
