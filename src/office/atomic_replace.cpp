/*
 * Puts a finished temporary file in its target's place in a fixed order: flush, copy the
 * permissions, rename. The flush comes first so that a crash after the rename does not leave the
 * target's name on unwritten data. Each failure goes through discard, which tries to delete the
 * temporary and reports the original error.
 */
#include "office/atomic_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/fs.hpp"

namespace velkor::office::detail {

std::filesystem::path temp_beside(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  return folder / temp_file_name();
}

Status replace_with(const std::filesystem::path& temp, const std::filesystem::path& target) {
  auto discard = [&temp](VelkorError error) -> Status {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(std::move(error));
  };
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return discard(VelkorError::io(std::strerror(errno)));
  const int synced = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int sync_errno = errno;
  ::close(fd);
  if (synced != 0) return discard(VelkorError::io(std::strerror(sync_errno)));
  std::error_code ec;
  const auto status = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    std::filesystem::permissions(temp, status.permissions(), ec);
    if (ec) return discard(VelkorError::io(ec));
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) return discard(VelkorError::io(ec));
  return {};
}

}  // namespace velkor::office::detail
