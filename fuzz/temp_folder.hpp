#pragma once
// A folder of the process's own for targets whose readers take files by path: made once, removed with
// everything in it when the process ends, so replays leave nothing behind.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

// The input written whole into the file `name` of the folder, for a reader that takes a path.
inline std::filesystem::path input_file(std::string_view name, const std::uint8_t* data, std::size_t size) {
  const auto path = temp_folder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(static_cast<bool>(out), "cannot write the input's file");
  return path;
}

}  // namespace velkor::fuzz
