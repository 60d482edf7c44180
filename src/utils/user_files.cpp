/*
 * Creates a file under the first free name, letting the kernel's exclusive create decide what is
 * free, so two writers at once cannot get the same file.
 */
#include "utils/user_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "utils/fs.hpp"

namespace velkor {
namespace fs = std::filesystem;

Result<fs::path> write_new_file(const fs::path& folder, std::string_view stem, std::string_view extension,
                                std::string_view content) {
  constexpr int kLastSuffix = 99;
  for (int n = 1; n <= kLastSuffix; ++n) {
    const fs::path path =
        folder / (n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{}-{}{}", stem, n, extension));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name leads to the next one: "a.txt", then "a-2.txt". Another error, such as a
      // missing folder, would meet every name alike and ends the search.
      if (errno == EEXIST) continue;
      return fail(VelkorError::io(fmt::format("create {}: {}", path.string(), std::system_category().message(errno))));
    }
    int err = write_all(fd, content);
    // Some file systems report a failed write at close, so its error counts too, unless an earlier
    // one is already kept.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      std::error_code ec;
      fs::remove(path, ec);
      return fail(VelkorError::io(fmt::format("write {}: {}", path.string(), std::system_category().message(err))));
    }
    return path;
  }
  return fail(VelkorError::io(fmt::format("create {}: every name from {}{} to {}-{}{} is taken", folder.string(), stem,
                                          extension, stem, kLastSuffix, extension)));
}

}  // namespace velkor
