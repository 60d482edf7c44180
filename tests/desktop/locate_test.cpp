// The template locator on frames built in the test: cut-outs found at their origin, the reduction chosen
// by the template's size, templates that cannot be placed, alpha, decoding failures and the helpers.

#include <gtest/gtest.h>

#include <random>

#include "desktop/locate.hpp"
#include "imaging/codec.hpp"

namespace velkor::desktop::locate {
namespace {

// Noise: no window of the frame resembles another.
RgbaImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  RgbaImage img(w, h);
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(gen());
  return img;
}

// Smooth noise (random values every 8 pixels, interpolated between): like a screen, a window shifted by a
// pixel still resembles itself, while distant windows do not.
RgbaImage smooth_noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::uint32_t cell = 8, gw = w / cell + 2, gh = h / cell + 2;
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> grid(std::size_t{gw} * gh * 3);
  for (auto& v : grid) v = static_cast<std::uint8_t>(gen());
  RgbaImage img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t gx = x / cell, gy = y / cell;
      const double fx = (x % cell) / double(cell), fy = (y % cell) / double(cell);
      for (std::uint32_t c = 0; c < 3; ++c) {
        const auto g = [&](std::uint32_t i, std::uint32_t j) { return double(grid[(std::size_t{j} * gw + i) * 3 + c]); };
        const double v = g(gx, gy) * (1 - fx) * (1 - fy) + g(gx + 1, gy) * fx * (1 - fy) + g(gx, gy + 1) * (1 - fx) * fy +
                         g(gx + 1, gy + 1) * fx * fy;
        img.at(x, y)[c] = static_cast<std::uint8_t>(v);
      }
      img.at(x, y)[3] = 255;
    }
  }
  return img;
}

Frame frame_of(RgbaImage image) { return convert_to_frame(std::move(image), PrimaryDisplay{}, false); }

TEST(Locator, FindsACutOutAtItsOriginWithTheReductionItsSizeAsks) {
  const RgbaImage frame = smooth_noise(320, 200, 7);
  struct Case {
    std::uint32_t w, h, x, y, reduction;
  };
  const Case cases[] = {
      {23, 23, 201, 97, 1}, {24, 24, 201, 97, 2}, {63, 40, 33, 151 - 40, 2}, {64, 64, 117, 63, 4},
      // 100 × 10 would reduce to 25 × 2: searched at full resolution.
      {100, 10, 151, 13, 1}, {320, 200, 0, 0, 4},
  };
  const Locator locator;
  for (const auto& c : cases) {
    const RgbaImage tmpl = crop(frame, c.x, c.y, c.w, c.h);
    const LocateResult r = locator.match(frame, tmpl);
    ASSERT_TRUE(r.rect) << c.w << "x" << c.h;
    EXPECT_EQ(*r.rect, (LocateRect{c.x, c.y, c.w, c.h})) << c.w << "x" << c.h;
    EXPECT_EQ(r.confidence, 1.0f);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.reduction, c.reduction) << c.w << "x" << c.h;
  }
}

TEST(Locator, TemplatesThatDoNotFitHaveNoPosition) {
  const RgbaImage frame = noise(50, 40, 1);
  const Locator locator;
  for (const RgbaImage& tmpl : {noise(51, 10, 2), noise(10, 41, 3), RgbaImage()}) {
    const LocateResult r = locator.match(frame, tmpl);
    EXPECT_FALSE(r.rect);
    EXPECT_EQ(r.confidence, 0.0f);
    EXPECT_FALSE(r.matched);
  }
}

TEST(Locator, IgnoresAlphaAndGradesTheClosestWindow) {
  const RgbaImage frame = smooth_noise(120, 90, 11);
  RgbaImage tmpl = crop(frame, 40, 30, 30, 30);
  for (std::size_t i = 3; i < tmpl.pixels.size(); i += 4) tmpl.pixels[i] = 0;
  const Locator locator;
  auto exact = locator.match(frame, tmpl);
  ASSERT_TRUE(exact.rect);
  EXPECT_EQ(exact.rect->x, 40u);
  EXPECT_EQ(exact.confidence, 1.0f);
  // Every channel 30 away: the mean difference is exactly 30, a miss at confidence 0.5.
  RgbaImage flat(120, 90), flat_tmpl(30, 30);
  for (std::size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = i % 4 == 3 ? 255 : 100;
  for (std::size_t i = 0; i < flat_tmpl.pixels.size(); ++i) flat_tmpl.pixels[i] = i % 4 == 3 ? 255 : 130;
  auto miss = locator.match(flat, flat_tmpl);
  ASSERT_TRUE(miss.rect);
  EXPECT_EQ(miss.confidence, 0.5f);
  EXPECT_FALSE(miss.matched);
}

TEST(Locator, DecodesTemplatesByContentAndReportsWhatDoesNot) {
  const RgbaImage frame = smooth_noise(200, 100, 5);
  const RgbaImage tmpl = crop(frame, 150, 60, 40, 30);
  auto png = imaging::encode_png_rgba(tmpl.width, tmpl.height, tmpl.pixels);
  ASSERT_TRUE(png);
  const Locator locator;
  auto found = locator.find_image(frame_of(frame), *png);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rect, (LocateRect{150, 60, 40, 30}));
  auto bad = locator.find_image(frame_of(frame), "not an image at all");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("模板图片解码失败: ")) << bad.error().display();
  EXPECT_TRUE(bad.error().display().ends_with(" (支持 PNG/JPG/BMP/GIF)")) << bad.error().display();
}

TEST(Locator, HelpersFollowTheirArithmetic) {
  EXPECT_EQ(confidence_from_diff(30, 30), 0.5f);
  EXPECT_EQ(confidence_from_diff(0, 30), 1.0f);
  EXPECT_EQ(confidence_from_diff(90, 30), 0.0f);
  RgbaImage five(5, 3);
  for (std::size_t i = 0; i < five.pixels.size(); ++i) five.pixels[i] = static_cast<std::uint8_t>(i);
  const RgbaImage half = downsample_avg(five);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  // Pixel (0, 0): bytes 0, 4, 20, 24 of the red channel average to 12.
  EXPECT_EQ(half.pixels[0], 12);
  const RgbaImage thin(1, 100);
  EXPECT_EQ(downsample_avg(thin), thin);
  // A window differing by 10 on every channel stops early at a limit of 5 with a bound not below it.
  RgbaImage a(4, 4), b(4, 4);
  for (std::size_t i = 0; i < b.pixels.size(); ++i) b.pixels[i] = 10;
  EXPECT_EQ(window_diff(a.pixels, 4, b.pixels, 4, 4, 0, 0, std::numeric_limits<float>::max()), 10.0f);
  const float bounded = window_diff(a.pixels, 4, b.pixels, 4, 4, 0, 0, 5.0f);
  EXPECT_GE(bounded, 5.0f);
  EXPECT_LT(bounded, 10.0f);
}

TEST(Locator, FindsTheFirstPixelOfAColour) {
  RgbaImage img(4, 3);
  img.at(2, 1)[0] = 200;
  img.at(1, 2)[0] = 200;
  const Locator locator;
  auto r = locator.find_color(frame_of(img), 205, 0, 0, 5);
  ASSERT_TRUE(r.rect);
  EXPECT_EQ(*r.rect, (LocateRect{2, 1, 1, 1}));
  EXPECT_FALSE(locator.find_color(frame_of(img), 205, 0, 0, 4).rect);
}

}  // namespace
}  // namespace velkor::desktop::locate
