#include "mobile/file_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/texts.hpp"
#include "imaging/codec.hpp"
#include "utils/ascii.hpp"
#include "utils/process.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::mobile {

namespace fs = std::filesystem;

namespace {

// One answer for a path that is missing, unreadable, outside the served places or no picture: the phone
// learns nothing of what is there.
Response file_not_found() { return file_err(404, render(TextCode::PhoneFileNotFound)); }

// The extension of the last component as the table names it, lower-cased; nothing when it has none.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii::lower(name.substr(dot + 1));
}

bool allowed_extension(std::string_view ext) {
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "webp", "bmp"}) {
    if (ext == known) return true;
  }
  return false;
}

// Beyond the rule every local-file door keeps, the phone reads only the user's own home and the
// program's folders.
bool in_served_place(const FileRoots& roots, const fs::path& resolved) {
  for (const auto& folder : roots.program_folders) {
    if (local_places::inside(resolved, folder)) return true;
  }
  return local_places::inside(resolved, roots.home) && resolved != roots.home;
}

std::string_view content_type_of(imaging::ImageFormat format) {
  switch (format) {
    case imaging::ImageFormat::Png: return "image/png";
    case imaging::ImageFormat::Jpeg: return "image/jpeg";
    case imaging::ImageFormat::Gif: return "image/gif";
    case imaging::ImageFormat::Webp: return "image/webp";
    case imaging::ImageFormat::Bmp: return "image/png";  // converted
    case imaging::ImageFormat::Tiff: break;
  }
  return {};
}

}  // namespace

Response file_err(int status, std::string_view message) { return Response::error(status, message); }

std::expected<std::string, std::string> bmp_bytes_to_png(std::string_view bytes) {
  auto image = imaging::decode_image(bytes);
  if (!image) return std::unexpected(render(TextCode::PhoneBmpNotDecoded, {image.error()}));
  auto png = imaging::encode_png_rgba(image->width, image->height, image->rgba);
  if (!png) return std::unexpected(render(TextCode::PhonePngNotEncoded, {png.error()}));
  return std::move(*png);
}

Response get_file(const FileRoots& roots, const std::optional<std::string>& path_member) {
  const std::string text(trim_white_space(path_member.value_or("")));
  if (text.empty()) return file_err(400, render(TextCode::PhoneFilePathMissing));
  const fs::path path(text);
  if (!path.is_absolute()) return file_err(400, render(TextCode::PhoneFilePathNotAbsolute));
  for (const auto& part : path) {
    if (part == "..") return file_err(400, render(TextCode::PhoneFilePathClimbs));
  }
  const auto ext = extension_of(path);
  if (!ext || !allowed_extension(*ext)) return file_err(400, render(TextCode::PhoneFileOnlyImages));

  // Where the name really leads, links and all, is what is judged and opened.
  const auto place = local_places::readable_place(path, roots);
  if (!place) return file_not_found();
  const fs::path& resolved = *place;
  std::error_code ec;
  FileRoots real = roots;  // the roots as the resolved path spells them
  real.home = fs::weakly_canonical(real.home, ec);
  for (auto& folder : real.program_folders) folder = fs::weakly_canonical(folder, ec);
  if (!in_served_place(real, resolved)) return file_not_found();
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return file_not_found();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file_not_found();
  if (!S_ISREG(st.st_mode)) return file_err(404, render(TextCode::PhoneFileNotAFile));
  if (static_cast<std::uintmax_t>(st.st_size) > kFileSizeLimit) {
    return file_err(413, render(TextCode::PhoneFileTooLarge));
  }

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VLOG_WARN("[Mobile] /file 读取失败: {}", std::strerror(errno));
      return file_err(500, render(TextCode::FileUnread));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  // A picture by its first bytes too: a text or any other file given an image's name is not served.
  const auto format = imaging::sniff_format(bytes);
  if (!format || content_type_of(*format).empty()) return file_not_found();
  if (*format == imaging::ImageFormat::Bmp) {
    auto png = bmp_bytes_to_png(bytes);
    if (!png) {
      VLOG_WARN("[Mobile] /file BMP 转 PNG 失败: {}", png.error());
      return file_err(400, render(TextCode::PhoneBmpUndecodable));
    }
    bytes = std::move(*png);
  }
  Response r;
  r.status = 200;
  r.set("Content-Type", std::string(content_type_of(*format)));
  r.set("Cache-Control", "no-store");
  r.body = std::move(bytes);
  return r;
}

}  // namespace velkor::mobile
