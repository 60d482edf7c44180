/*
 * Compares each pixel of a packed RGB picture with a text colour and writes a 0/1 mask or an RGBA
 * preview. Both rely on ColorSpec::matches, so they agree on which pixels are text.
 */
#include "dict_ocr/binarize.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::dict_ocr {

std::string ColorSpec::to_hex() const { return fmt::format("{:02X}{:02X}{:02X}-{:02X}{:02X}{:02X}", r, g, b, dr, dg, db); }

std::vector<std::uint8_t> binarize(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                   const ColorSpec& color) {
  // The smaller count wins, so a short buffer is not read past its end: a 2 by 2 picture with 9
  // bytes has three pixels tested and the fourth left 0.
  const std::size_t n = std::min(std::size_t{width} * height, rgb.size() / 3);
  std::vector<std::uint8_t> out(std::size_t{width} * height, 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = color.matches(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]) ? 1 : 0;
  return out;
}

std::vector<std::uint8_t> binarize_to_rgba(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, const ColorSpec& color) {
  const std::size_t n = std::min(std::size_t{width} * height, rgb.size() / 3);
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t R = rgb[3 * i], G = rgb[3 * i + 1], B = rgb[3 * i + 2];
    std::uint8_t* px = out.data() + 4 * i;
    if (color.matches(R, G, B)) {
      px[0] = R;
      px[1] = G;
      px[2] = B;
      px[3] = 255;
    } else {
      // Only alpha is set; the black comes from the vector's zero fill.
      px[3] = 30;
    }
  }
  return out;
}

}  // namespace velkor::dict_ocr
