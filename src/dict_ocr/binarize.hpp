#pragma once
// Text colour with per-channel tolerance, and the binarisation of RGB pictures by it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velkor::dict_ocr {

struct ColorSpec {
  std::uint8_t r = 0, g = 0, b = 0;
  std::uint8_t dr = 0, dg = 0, db = 0;

  // |R - r| <= dr and so on, inclusive; blue is looked at only when red and green already match.
  bool matches(std::uint8_t R, std::uint8_t G, std::uint8_t B) const {
    auto near = [](std::uint8_t v, std::uint8_t c, std::uint8_t d) { return (v > c ? v - c : c - v) <= d; };
    return near(R, r, dr) && near(G, g, dg) && near(B, b, db);
  }
  // "RRGGBB-DRDGDB" in upper-case hexadecimal.
  std::string to_hex() const;
  bool operator==(const ColorSpec&) const = default;
};

// One byte per pixel, 1 where the pixel has the text colour. `rgb` holds at least 3 × width × height bytes.
std::vector<std::uint8_t> binarize(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                   const ColorSpec& color);

// RGBA preview: matching pixels in their own colour, opaque; the rest black at alpha 30.
std::vector<std::uint8_t> binarize_to_rgba(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, const ColorSpec& color);
inline std::vector<std::uint8_t> binarize_preview(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                  std::uint32_t height, const ColorSpec& color) {
  return binarize_to_rgba(rgb, width, height, color);
}

}  // namespace velkor::dict_ocr
