#pragma once
// Creating a new file under the first free name of a list: each name is taken by creating it
// (O_CREAT | O_EXCL), so an existing file, or one another save created a moment ago, is never written
// over. Shared by the image import and the dropped files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "utils/process.hpp"

namespace velkor::shell {

struct CreatedFile {
  std::filesystem::path path;
  UniqueFd fd;  // open for writing
};

// How many names the fallback is asked for after the listed ones are taken.
inline constexpr std::uint64_t kFallbackAttempts = 64;

// Tries `names` in order in `dir`, then `fallback(0)`, `fallback(1)`, … A failure other than an existing
// name ends the search with the system's text.
std::expected<CreatedFile, std::string> create_exclusive(const std::filesystem::path& dir,
                                                         std::span<const std::string> names,
                                                         const std::function<std::string(std::uint64_t)>& fallback);

// Writes all of `bytes` (velkor::write_all); the system's text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace velkor::shell
