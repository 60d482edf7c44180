#pragma once
// Template and colour search in a captured frame by pixels alone. A template is matched at its own size by
// the mean absolute R, G, B difference (alpha ignored), coarse to fine: on copies averaged down by 2 or 4
// (templates whose longer side is at least 24 or 64 pixels), every second position, six candidates kept,
// each refined at full resolution; every window comparison stops early once it cannot beat the best.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "desktop/capture.hpp"
#include "desktop/desktop_error.hpp"
#include "desktop/image.hpp"

namespace velkor::desktop::locate {

enum class LocateMethod : unsigned char { Template, Color };

struct LocateRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LocateRect&) const = default;
};

struct LocateResult {
  std::optional<LocateRect> rect;  // absent when the template does not fit the frame
  float confidence = 0;            // 1 - d / 60, clamped to 0..1
  bool matched = false;            // d < 30
  LocateMethod method = LocateMethod::Template;
  std::uint32_t reduction = 1;     // the coarse pass's reduction: 1, 2 or 4
};

inline constexpr float kMatchThreshold = 30.0f;
inline constexpr std::size_t kKeptCandidates = 6;

// Mean absolute channel difference of the template placed at (x, y) (it must fit). Stops once the sum
// reaches limit × pixels × 3; the answer is then a lower bound not below `limit`.
float window_diff(std::span<const std::uint8_t> image, std::uint32_t image_width, std::span<const std::uint8_t> tmpl,
                  std::uint32_t tmpl_width, std::uint32_t tmpl_height, std::uint32_t x, std::uint32_t y, float limit);

// Halved by averaging 2 × 2 blocks (all four channels, rounded down; an odd last row or column dropped).
// Pictures narrower or lower than 2 come back unchanged.
RgbaImage downsample_avg(const RgbaImage& image);

float confidence_from_diff(float diff, float threshold);

class Locator {
 public:
  // Decodes the template (by content) and searches it; undecodable bytes fail with
  // "模板图片解码失败: <decoder's text> (支持 PNG/JPG/BMP/GIF)".
  DesktopResult<LocateResult> find_image(const Frame& frame, std::string_view template_bytes,
                                         const std::stop_token& stop = {}) const;
  // The same with the template already decoded. A stop request ends both passes at their next row; the
  // answer is then whatever was best so far.
  LocateResult match(const RgbaImage& frame, const RgbaImage& tmpl, const std::stop_token& stop = {}) const;
  // The first pixel (rows top to bottom) whose channels are each within `tolerance` of the colour.
  LocateResult find_color(const Frame& frame, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t tolerance) const;
};

}  // namespace velkor::desktop::locate
