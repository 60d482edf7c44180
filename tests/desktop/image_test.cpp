// Triangle resampling against ImageMagick's Triangle filter, compositing, and pixels in lent memory.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "desktop/image.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

namespace velkor::desktop {
namespace {

RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
  RgbaImage img(w, h);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      seed = seed * 1103515245 + 12345;
      // Smooth gradients with a little noise and a hard edge, so both the filter and the edges show.
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>(x > w / 2 ? 230 : 20);
      p[2] = static_cast<std::uint8_t>((seed >> 16) & 0xff);
      p[3] = 255;
    }
  }
  return img;
}

TEST(Resample, WithinOneOfImageMagickTriangle) {
  testing::TempDir dir;
  const RgbaImage src = pattern(37, 23);
  const auto raw = dir / "in.rgba";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(src.pixels.data()), static_cast<std::streamsize>(src.pixels.size()));
  for (auto [w, h] : {std::pair{100u, 61u}, {13u, 9u}, {50u, 10u}, {37u, 46u}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string want = testing::run_tool(
        "convert", {"-size", "37x23", "-depth", "8", "rgba:" + raw.string(), "-filter", "Triangle", "-resize", size + "!",
                    "-depth", "8", "rgba:-"});
    const RgbaImage got = resize_triangle(src, w, h);
    ASSERT_EQ(want.size(), got.pixels.size()) << size;
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<int>(static_cast<std::uint8_t>(want[i])) - got.pixels[i]));
    }
    EXPECT_LE(worst, 1) << size;
  }
}

TEST(Resample, LogicalSizeRules) {
  const RgbaImage src = pattern(8, 4);
  EXPECT_EQ(logical_image(src, 8, 4).value(), src);
  EXPECT_EQ(logical_image(src, 16, 8).value().width, 16u);
  EXPECT_EQ(logical_image(src, 0, 8).error().text(), "invalid logical capture dimensions");
  EXPECT_EQ(logical_image(src, 8001, 8000).error().text(), "invalid logical capture dimensions");
}

TEST(Compose, CropClampsAndOverlayBlends) {
  RgbaImage canvas(4, 4);
  RgbaImage red(2, 2);
  for (std::size_t i = 0; i < red.pixels.size(); i += 4) {
    red.pixels[i] = 255;
    red.pixels[i + 3] = 255;
  }
  overlay(canvas, red, 3, -1);  // only (3, 0) is covered
  EXPECT_EQ(canvas.at(3, 0)[0], 255);
  EXPECT_EQ(canvas.at(3, 0)[3], 255);
  EXPECT_EQ(canvas.at(2, 0)[3], 0);
  EXPECT_EQ(canvas.at(3, 1)[3], 0);
  RgbaImage half(1, 1);
  half.pixels = {0, 0, 255, 128};
  overlay(canvas, half, 3, 0);
  EXPECT_NEAR(canvas.at(3, 0)[0], 127, 1);
  EXPECT_NEAR(canvas.at(3, 0)[2], 128, 1);
  EXPECT_EQ(canvas.at(3, 0)[3], 255);
  const RgbaImage part = crop(canvas, 3, 0, 5, 5);
  EXPECT_EQ(part.width, 1u);
  EXPECT_EQ(part.height, 4u);
  EXPECT_EQ(crop(canvas, 9, 9, 1, 1).width, 0u);
}

// Lent memory that counts how often it was given back.
class CountingLoan final : public PixelLoan {
 public:
  CountingLoan(std::vector<std::uint8_t>& memory, int& returns)
      : PixelLoan(memory.data(), memory.size()), returns_(returns) {}
  ~CountingLoan() override { end_unused(); }

 private:
  void returned() noexcept override { ++returns_; }
  int& returns_;
};

TEST(PixelLoans, PixelsLiveInTheLoanUntilTheirOwnerLetsGo) {
  std::vector<std::uint8_t> memory(64, 7);
  int returns = 0;
  const auto loan = [&] { return std::make_shared<CountingLoan>(memory, returns); };
  {
    // The loan's bytes as they are, not a copy; a copy lives on the heap and leaves the loan alone.
    auto img = RgbaImage::unfilled(4, 4, loan());
    EXPECT_EQ(img.pixels.data(), memory.data());
    EXPECT_EQ(img.pixels[0], 7);
    RgbaImage copy = img;
    EXPECT_NE(copy.pixels.data(), memory.data());
    EXPECT_EQ(copy, img);
    // Moved twice, the memory goes with it and is given back once.
    RgbaImage moved = std::move(img);
    RgbaImage again;
    again = std::move(moved);
    EXPECT_EQ(again.pixels.data(), memory.data());
    copy = again;
    EXPECT_EQ(returns, 0);
  }
  EXPECT_EQ(returns, 1);

  // Grown past the loan: the pixels move to the heap and the loan is given back at once, never taken again.
  {
    auto img = RgbaImage::unfilled(4, 4, loan());
    img.pixels.push_back(1);
    EXPECT_EQ(returns, 2);
    img.pixels.shrink_to_fit();
    img.pixels.resize(8);
    img.pixels.shrink_to_fit();
    EXPECT_NE(img.pixels.data(), memory.data());
  }
  EXPECT_EQ(returns, 2);

  // A loan too small for the picture is never taken and ends with the picture; a swap carries it along.
  {
    auto big = RgbaImage::unfilled(5, 4, loan());
    EXPECT_NE(big.pixels.data(), memory.data());
    RgbaImage other(1, 1);
    std::swap(big.pixels, other.pixels);
    EXPECT_EQ(returns, 2);
  }
  EXPECT_EQ(returns, 3);
}

}  // namespace
}  // namespace velkor::desktop
