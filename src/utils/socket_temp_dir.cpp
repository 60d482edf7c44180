/*
 * Picks a temporary folder short enough for a socket path below it, and owns the folder if it had
 * to make one. The own_ flag carries that ownership through moves, so just one object deletes the
 * folder.
 */
#include "utils/socket_temp_dir.hpp"

#include <sys/un.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace velkor {

namespace fs = std::filesystem;

static_assert(kSocketPathMax + 1 == sizeof(sockaddr_un::sun_path));

Result<SocketTempDir> SocketTempDir::make(const fs::path& temp, std::string_view tail, const fs::path& short_root) {
  // With Chromium's 45-byte tail, a `temp` of up to 62 bytes is used as it is.
  if (temp.native().size() + tail.size() <= kSocketPathMax) return SocketTempDir(temp, false);
  std::string pattern = (short_root / "vk-XXXXXX").native();
  // Can be checked before the folder exists, since mkdtemp replaces the X's in place and keeps the
  // length.
  if (pattern.size() + tail.size() > kSocketPathMax) {
    return std::unexpected(VelkorError::io(fmt::format("no folder short enough for a socket under {}", short_root.string())));
  }
  // mkdtemp makes the folder 0700 under a name nobody could have taken before.
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved at once, as building the message may change errno.
    const int err = errno;
    return std::unexpected(VelkorError::io(
        fmt::format("create a temporary folder in {}: {}", short_root.string(), std::system_category().message(err))));
  }
  return SocketTempDir(fs::path(std::move(pattern)), true);
}

SocketTempDir::SocketTempDir(SocketTempDir&& other) noexcept
    : path_(std::move(other.path_)), own_(std::exchange(other.own_, false)) {}

SocketTempDir& SocketTempDir::operator=(SocketTempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first; once path_ is overwritten nothing would remember it.
    remove();
    path_ = std::move(other.path_);
    own_ = std::exchange(other.own_, false);
  }
  return *this;
}

SocketTempDir::~SocketTempDir() { remove(); }

void SocketTempDir::remove() {
  if (!own_) return;
  own_ = false;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path inherited_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

}  // namespace velkor
