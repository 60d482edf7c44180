#pragma once
// A folder of the process's own for targets whose readers take files by path: made once, removed with
// everything in it when the process ends, so replays leave nothing behind.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fuzz_check.hpp"

namespace velkor::fuzz {

inline const std::filesystem::path& temp_folder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "velkor-fuzz-XXXXXX").string();
      FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
      path = pattern;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace velkor::fuzz
