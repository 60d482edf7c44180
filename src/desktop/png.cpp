#include "desktop/png.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "imaging/codec.hpp"
#include "utils/paths.hpp"

namespace velkor::desktop {
namespace fs = std::filesystem;

namespace {

Status check_own_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(VelkorError::io(fmt::format("captures folder {}: {}", dir.string(), std::strerror(errno))));
  }
  if (S_ISLNK(st.st_mode)) return fail(VelkorError::io(fmt::format("captures folder {} is a symbolic link; refused", dir.string())));
  if (!S_ISDIR(st.st_mode)) return fail(VelkorError::io(fmt::format("captures folder {} is not a folder; refused", dir.string())));
  if (st.st_uid != ::geteuid()) {
    return fail(VelkorError::io(fmt::format("captures folder {} belongs to another user; refused", dir.string())));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(VelkorError::io(fmt::format("captures folder {}: chmod: {}", dir.string(), std::strerror(errno))));
  }
  return {};
}

Status make_own_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(VelkorError::io(fmt::format("captures folder {}: {}", dir.string(), std::strerror(errno))));
  }
  return check_own_dir(dir);
}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) {
  auto png = imaging::encode_png_rgba(image.width, image.height, image.pixels);
  if (!png) return fail(VelkorError::tool("PNG: " + png.error()));
  return std::move(*png);
}

Status write_png_file(const fs::path& path, const RgbaImage& image) {
  auto bytes = encode_png(image);
  if (!bytes) return fail(bytes.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(VelkorError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(VelkorError::io(fmt::format("{}: {}", path.string(), std::strerror(e))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(VelkorError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  return {};
}

Result<fs::path> prepare_captures_dir() {
  const fs::path dir = captures_dir_path();
  if (dir != default_captures_dir_path()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(VelkorError::io(fmt::format("captures folder {}: {}", dir.string(), ec.message())));
    return dir;
  }
  if (auto s = make_own_dir(dir.parent_path()); !s) return fail(s.error());
  if (auto s = make_own_dir(dir); !s) return fail(s.error());
  return dir;
}

}  // namespace velkor::desktop
