// The rules of the image commands that need no decoder: formats by extension, the fitted size, the names a
// batch writes. Compiled into the program and into the image module alike.

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "media/file_checks.hpp"
#include "media/image_commands.hpp"

namespace velkor::media {

// The match is exact: the extension comes in lower case and without its dot, so "PNG" or ".png"
// gives nullopt. output_format lowers it first.
std::optional<ImageKind> extension_kind(std::string_view ext) {
  if (ext == "png") return ImageKind::Png;
  if (ext == "jpg" || ext == "jpeg") return ImageKind::Jpeg;
  if (ext == "gif") return ImageKind::Gif;
  if (ext == "webp") return ImageKind::Webp;
  if (ext == "bmp") return ImageKind::Bmp;
  return std::nullopt;
}

std::optional<ImageKind> output_format(std::string_view path) { return extension_kind(lower_extension(path)); }

// Shrinks to fit with the proportions kept and never enlarges. For 4000x3000 in a 1000x1000 box
// the ratios are 0.25 and 0.333; the smaller one wins and gives 1000x750.
std::pair<std::uint32_t, std::uint32_t> fit_box(std::uint32_t w0, std::uint32_t h0, std::uint32_t box_w, std::uint32_t box_h) {
  if (w0 <= box_w && h0 <= box_h) return {w0, h0};
  double s = std::min(static_cast<double>(box_w) / w0, static_cast<double>(box_h) / h0);
  s = std::min(s, 1.0);
  auto side = [&](std::uint32_t v) {
    const double r = std::round(static_cast<double>(v) * s);
    const double clamped = std::clamp(r, 0.0, 4294967295.0);
    // A thin image can round down to nothing: 5000x20 in a 100x100 box has s = 0.02, and 20 * 0.02
    // = 0.4 rounds to 0. The floor of 1 keeps it a real image.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
  };
  return {side(w0), side(h0)};
}

// With a target, "a.png" to "jpeg" becomes "a.jpg"; without one it becomes "a-out.png", so the
// name differs from the input's.
std::string batch_output_name(std::string_view input, std::optional<std::string_view> target_ext) {
  const std::filesystem::path path(input);
  std::string stem = path.has_filename() ? path.stem().string() : std::string();
  if (stem.empty()) stem = "image";
  if (target_ext) return fmt::format("{}.{}", stem, *target_ext == "jpeg" ? std::string_view("jpg") : *target_ext);
  std::string ext = lower_extension(input);
  if (ext.empty()) ext = "png";
  return fmt::format("{}-out.{}", stem, ext);
}

}  // namespace velkor::media
