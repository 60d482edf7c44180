/*
 * Creates a file under the first name that is free and writes bytes to an open descriptor, turning
 * system error numbers into text.
 */
#include "src/commands/exclusive_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/fs.hpp"

namespace velkor::shell {

namespace {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::expected<CreatedFile, std::string> create_exclusive(const std::filesystem::path& dir,
                                                         std::span<const std::string> names,
                                                         const std::function<std::string(std::uint64_t)>& fallback) {
  const auto attempt = [&dir](const std::string& name) -> std::expected<CreatedFile, int> {
    const auto path = dir / name;
    // O_EXCL makes the check and the creation one step, and a symbolic link already at that name
    // counts as taken, even a dangling one. O_CLOEXEC keeps the descriptor out of programs started
    // later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno);
    return CreatedFile{path, UniqueFd(fd)};
  };
  for (const auto& name : names) {
    auto made = attempt(name);
    if (made) return std::move(*made);
    // Only a taken name is worth another try; a full disk or a missing folder would fail for each
    // name alike.
    if (made.error() != EEXIST) return std::unexpected(os_text(made.error()));
  }
  for (std::uint64_t n = 0; n < kFallbackAttempts; ++n) {
    auto made = attempt(fallback(n));
    if (made) return std::move(*made);
    if (made.error() != EEXIST) return std::unexpected(os_text(made.error()));
  }
  return std::unexpected(os_text(EEXIST));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  // The qualified name reaches the outer function, which returns an error number, or 0 on success.
  // Unqualified, the call would find this function itself.
  if (const int err = velkor::write_all(fd, bytes); err != 0) return std::unexpected(os_text(err));
  return {};
}

}  // namespace velkor::shell
