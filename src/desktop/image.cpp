#include "desktop/image.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace velkor::desktop {
namespace {

// The source pixels that make one output pixel, with their normalised weights.
struct Taps {
  std::uint32_t start = 0;
  std::vector<float> weights;
};

// A separable filter: its weight at a distance in source pixels (after widening) and its radius.
struct Filter {
  double (*weight)(double);
  double support;
};

double triangle(double d) {
  d = std::abs(d);
  return d < 1.0 ? 1.0 - d : 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double d) { return std::abs(d) < 3.0 ? sinc(d) * sinc(d / 3.0) : 0.0; }

std::vector<Taps> filter_taps(std::uint32_t src, std::uint32_t dst, const Filter& filter) {
  const double factor = static_cast<double>(dst) / src;
  // Shrinking widens the filter so every source pixel contributes; enlarging keeps the unit support.
  const double scale = std::max(1.0 / factor, 1.0);
  const double support = scale * filter.support;
  std::vector<Taps> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) / factor;
    const auto start = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    const auto stop = static_cast<std::int64_t>(std::min(center + support + 0.5, static_cast<double>(src)));
    Taps& t = out[i];
    t.start = static_cast<std::uint32_t>(start);
    std::vector<double> weights;
    double sum = 0;
    for (std::int64_t j = start; j < stop; ++j) {
      const double w = filter.weight((j - center + 0.5) / scale);
      weights.push_back(w);
      sum += w;
    }
    if (sum <= 0) {
      // The filter fell between samples: take the nearest one.
      t.start = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, src - 1));
      t.weights.assign(1, 1.0f);
      continue;
    }
    for (double w : weights) t.weights.push_back(static_cast<float>(w / sum));
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// One pass along rows (`horizontal`) or columns from `src` (w × h floats of 4 channels) to the new length
// of that direction.
std::vector<float> filter_pass(const std::vector<float>& src, std::uint32_t w, std::uint32_t h,
                               const std::vector<Taps>& taps, bool horizontal, bool clamp) {
  const std::uint32_t ow = horizontal ? static_cast<std::uint32_t>(taps.size()) : w;
  const std::uint32_t oh = horizontal ? h : static_cast<std::uint32_t>(taps.size());
  std::vector<float> out(std::size_t{ow} * oh * 4);
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      const Taps& t = taps[horizontal ? x : y];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::size_t sx = horizontal ? t.start + k : x;
        const std::size_t sy = horizontal ? y : t.start + k;
        const float* p = &src[(sy * w + sx) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      float* o = &out[(std::size_t{y} * ow + x) * 4];
      for (int c = 0; c < 4; ++c) o[c] = clamp ? std::clamp(acc[c], 0.0f, 255.0f) : acc[c];
    }
  }
  return out;
}

// Two separable passes, rounded only at the end. `clamp_between` keeps the intermediate in the byte range,
// as a resampler that stores it in integer pixels does (it matters where a filter with negative lobes rings).
RgbaImage resample(const RgbaImage& src, std::uint32_t width, std::uint32_t height, const Filter& filter,
                   bool horizontal_first, bool clamp_between) {
  const auto cols = filter_taps(src.width, width, filter);
  const auto rows = filter_taps(src.height, height, filter);
  std::vector<float> pixels(src.pixels.begin(), src.pixels.end());
  std::vector<float> out;
  if (horizontal_first) {
    out = filter_pass(filter_pass(pixels, src.width, src.height, cols, true, clamp_between), width, src.height,
                      rows, false, false);
  } else {
    out = filter_pass(filter_pass(pixels, src.width, src.height, rows, false, clamp_between), src.width, height,
                      cols, true, false);
  }
  RgbaImage dst(width, height);
  for (std::size_t i = 0; i < out.size(); ++i) dst.pixels[i] = to_byte(out[i]);
  return dst;
}

}  // namespace

RgbaImage resize_triangle(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  return resample(src, width, height, Filter{triangle, 1.0}, true, false);
}

RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  // The direction that grows relatively more goes first, the order ImageMagick takes.
  const bool horizontal_first = static_cast<double>(width) / src.width > static_cast<double>(height) / src.height;
  return resample(src, width, height, Filter{lanczos3, 3.0}, horizontal_first, true);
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
