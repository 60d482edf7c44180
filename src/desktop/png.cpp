#include "desktop/png.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <png.h>

#include "utils/paths.hpp"

namespace velkor::desktop {
namespace fs = std::filesystem;

namespace {

struct PngWriter {
  std::string out;
  std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out.append(reinterpret_cast<const char*>(data), length);
}

void png_fail(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  w->error = message;
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: this frame holds nothing with a destructor.
bool encode_rows(PngWriter& w, const RgbaImage& image, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (png == nullptr) {
    w.error = "cannot create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (w.error.empty()) w.error = "cannot create the PNG writer";
    return false;
  }
  png_set_write_fn(png, &w, png_append, nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens compress well with little effort; the highest levels cost several times the time.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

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
  if (image.width == 0 || image.height == 0) return fail(VelkorError::tool("PNG: the image is empty"));
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.at(0, y));
  PngWriter w;
  if (!encode_rows(w, image, rows.data())) return fail(VelkorError::tool("PNG: " + w.error));
  return std::move(w.out);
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
