#include "desktop/image.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::desktop {
namespace {

// The source pixels that make one output pixel, with their normalised weights.
struct Taps {
  std::uint32_t start = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  const double factor = static_cast<double>(dst) / src;
  // Shrinking widens the filter so every source pixel contributes; enlarging keeps the unit support.
  const double scale = std::max(1.0 / factor, 1.0);
  const double support = scale;
  std::vector<Taps> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) / factor;
    const auto start = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    const auto stop = static_cast<std::int64_t>(std::min(center + support + 0.5, static_cast<double>(src)));
    Taps& t = out[i];
    t.start = static_cast<std::uint32_t>(start);
    double sum = 0;
    for (std::int64_t j = start; j < stop; ++j) {
      const double d = std::abs((j - center + 0.5) / scale);
      const double w = d < 1.0 ? 1.0 - d : 0.0;
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      // The filter fell between samples: take the nearest one.
      t.start = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, src - 1));
      t.weights.assign(1, 1.0f);
      continue;
    }
    for (float& w : t.weights) w = static_cast<float>(w / sum);
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbaImage resize_triangle(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  const auto cols = triangle_taps(src.width, width);
  const auto rows = triangle_taps(src.height, height);
  // Horizontal pass into floats, then vertical into bytes, so only the final value is rounded.
  std::vector<float> mid(std::size_t{width} * src.height * 4);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Taps& t = cols[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = src.at(static_cast<std::uint32_t>(t.start + k), y);
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      float* out = &mid[(std::size_t{y} * width + x) * 4];
      std::copy(acc, acc + 4, out);
    }
  }
  RgbaImage dst(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = rows[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = &mid[((t.start + k) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::uint8_t* out = dst.at(x, y);
      for (int c = 0; c < 4; ++c) out[c] = to_byte(acc[c]);
    }
  }
  return dst;
}

DesktopResult<RgbaImage> logical_image(RgbaImage image, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxCapturePixels) {
    return std::unexpected(DesktopError::capture_failed("invalid logical capture dimensions"));
  }
  if (image.width == width && image.height == height) return image;
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(DesktopError::capture_failed("captured image is empty"));
  }
  return resize_triangle(image, width, height);
}

RgbaImage crop(const RgbaImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  x = std::min(x, src.width);
  y = std::min(y, src.height);
  width = std::min(width, src.width - x);
  height = std::min(height, src.height - y);
  RgbaImage out(width, height);
  for (std::uint32_t row = 0; row < height; ++row) {
    std::copy_n(src.at(x, y + row), std::size_t{width} * 4, out.at(0, row));
  }
  return out;
}

void overlay(RgbaImage& dst, const RgbaImage& src, std::int64_t x, std::int64_t y) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + src.width, dst.width);
  const std::int64_t y1 = std::min<std::int64_t>(y + src.height, dst.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    for (std::int64_t col = x0; col < x1; ++col) {
      const std::uint8_t* s = src.at(static_cast<std::uint32_t>(col - x), static_cast<std::uint32_t>(row - y));
      std::uint8_t* d = dst.at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
      const unsigned sa = s[3];
      if (sa == 255) {
        std::copy_n(s, 4, d);
        continue;
      }
      if (sa == 0) continue;
      // Straight-alpha "over": out = src·a + dst·da·(1 − a), divided by the result's alpha.
      const float a = sa / 255.0f, da = d[3] / 255.0f;
      const float oa = a + da * (1 - a);
      for (int c = 0; c < 3; ++c) d[c] = to_byte((s[c] * a + d[c] * da * (1 - a)) / oa);
      d[3] = to_byte(oa * 255.0f);
    }
  }
}

}  // namespace velkor::desktop
