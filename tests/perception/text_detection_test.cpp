// Text detection: the network input for pictures of every size class, the decoding of probability maps and
// box lists, and whole runs through small models on OpenCV.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_fixtures.hpp"
#include "perception/text_detection.hpp"

namespace velkor::perception {
namespace {

desktop::RgbaImage picture(std::uint32_t w, std::uint32_t h, std::uint8_t grey = 255) {
  desktop::RgbaImage p(w, h);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = p.pixels[i + 1] = p.pixels[i + 2] = grey;
    p.pixels[i + 3] = 255;
  }
  return p;
}

void fill(desktop::RgbaImage& p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  for (std::uint32_t row = y; row < y + h; ++row) {
    for (std::uint32_t col = x; col < x + w; ++col) {
      std::uint8_t* px = p.at(col, row);
      px[0] = px[1] = px[2] = v;
    }
  }
}

TEST(DetectionInput, ScalesPadsAndNormalisesThePicture) {
  struct Case {
    std::uint32_t w, h;
    float r;
    std::uint32_t nw, nh;
    Dims dims;
  };
  const Case cases[] = {
      {1920, 1080, 1.0F, 1920, 1080, {1, 3, 1088, 1920}},  // a full-HD screen at its own size: padding only
      {3840, 2160, 0.5F, 1920, 1080, {1, 3, 1088, 1920}},
      {2560, 1440, 0.75F, 1920, 1080, {1, 3, 1088, 1920}},
      {10, 10, 1.0F, 32, 32, {1, 3, 32, 32}},  // raised to the minimum
      {500, 20, 1.0F, 500, 32, {1, 3, 32, 512}},  // stretched to 32 rows
      {960, 500, 1.0F, 960, 500, {1, 3, 512, 960}},
      {100, 3840, 0.5F, 50, 1920, {1, 3, 1920, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto in = detection_input(picture(c.w, c.h));
    EXPECT_FLOAT_EQ(in.scale, c.r);
    EXPECT_EQ(in.width, c.nw);
    EXPECT_EQ(in.height, c.nh);
    EXPECT_EQ(in.tensor.dims, c.dims);
    const auto w32 = static_cast<std::size_t>(c.dims[3]);
    const std::size_t plane = w32 * static_cast<std::size_t>(c.dims[2]);
    // White inside the picture in every channel, exactly 0 in the padding (not the value of a black pixel).
    EXPECT_FLOAT_EQ(in.tensor.data[0], (1.0F - 0.485F) / 0.229F);
    EXPECT_FLOAT_EQ(in.tensor.data[plane], (1.0F - 0.456F) / 0.224F);
    EXPECT_FLOAT_EQ(in.tensor.data[2 * plane + (c.nh - 1) * w32 + c.nw - 1], (1.0F - 0.406F) / 0.225F);
    if (c.nw < w32) {
      EXPECT_EQ(in.tensor.data[c.nw], 0.0F);
    }
    if (c.nh < c.dims[2]) {
      EXPECT_EQ(in.tensor.data[2 * plane + c.nh * w32], 0.0F);
    }
  }
}

// A [1, 1, h, w] map of zeros with the given rectangles set to `v`.
struct Rect {
  std::uint32_t x, y, w, h;
  float v = 0.9F;
};
Tensor map_of(std::uint32_t w, std::uint32_t h, std::initializer_list<Rect> rects) {
  Tensor t = Tensor::zeros({1, 1, h, w});
  for (const auto& r : rects) {
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x) t.data[std::size_t{y} * w + x] = r.v;
    }
  }
  return t;
}

TEST(ProbabilityMap, RegionsBecomeBoxesByThresholdSizeAndSeedGrid) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Tensor map;
    float scale;
    std::vector<TextBox> boxes;
  };
  const Case cases[] = {
      {"a 10 x 10 region", map_of(64, 32, {{4, 4, 10, 10}}), 1.0F, {{4, 4, 13, 13}}},
      {"99 pixels are dropped", map_of(64, 32, {{4, 4, 9, 11}}), 1.0F, {}},
      {"exactly 100 pixels are kept", map_of(64, 32, {{4, 4, 10, 10}}), 1.0F, {{4, 4, 13, 13}}},
      {"a row off the seed grid is never found", map_of(256, 8, {{0, 2, 200, 1}}), 1.0F, {}},
      {"the same row on the grid is", map_of(256, 8, {{0, 4, 200, 1}}), 1.0F, {{0, 4, 199, 4}}},
      {"a region reached from a seed beyond its corner", map_of(64, 32, {{5, 1, 20, 10}}), 1.0F, {{5, 1, 24, 10}}},
      {"exactly 0.3 is no text", map_of(64, 32, {{4, 4, 10, 10, 0.3F}}), 1.0F, {}},
      {"just above 0.3 is", map_of(64, 32, {{4, 4, 10, 10, 0.3001F}}), 1.0F, {{4, 4, 13, 13}}},
      {"NaN is no text", map_of(64, 32, {{4, 4, 10, 10, nan}}), 1.0F, {}},
      {"boxes are divided by the scale", map_of(64, 32, {{4, 4, 10, 10}}), 0.5F, {{8, 8, 26, 26}}},
      {"truncated after dividing", map_of(64, 32, {{4, 4, 10, 10}}), 0.3F, {{13, 13, 43, 43}}},
      {"found row by row, then left to right", map_of(64, 64, {{2, 20, 10, 10}, {40, 4, 10, 10}}), 1.0F,
       {{40, 4, 49, 13}, {2, 20, 11, 29}}},
      {"corners do not connect", map_of(64, 64, {{0, 0, 12, 12}, {12, 12, 12, 12}}), 1.0F,
       {{0, 0, 11, 11}, {12, 12, 23, 23}}},
      {"an L shape is one region", map_of(64, 64, {{0, 0, 4, 40}, {0, 36, 40, 4}}), 1.0F, {{0, 0, 39, 39}}},
      {"no text, no boxes", map_of(64, 32, {}), 1.0F, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto boxes = decode_probability_map(c.map, c.scale);
    ASSERT_EQ(boxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i], c.boxes[i]) << i << ": " << boxes[i].x1 << "," << boxes[i].y1 << "," << boxes[i].x2 << ","
                                      << boxes[i].y2;
    }
  }
}

TEST(Unclip, BoxesGrowByAreaTimesOnePointFiveOverPerimeterInsideThePicture) {
  struct Case {
    const char* what;
    TextBox in;
    TextBox out;
  };
  const Case cases[] = {
      // 100 x 20: 100 · 20 · 1.5 / 240 = 12.5, rounded to 13.
      {"a line", {50, 40, 149, 59}, {37, 27, 162, 72}},
      // 10 x 10: 150 / 40 = 3.75 → 4.
      {"a square", {20, 20, 29, 29}, {16, 16, 33, 33}},
      {"cut at the top left", {2, 1, 101, 20}, {0, 0, 114, 33}},
      {"cut at the bottom right", {300, 180, 399, 199}, {287, 167, 399, 199}},
      // 1 x 1: 1.5 / 4 = 0.375 → 0.
      {"a single pixel stays", {7, 7, 7, 7}, {7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = unclip_boxes({c.in}, 400, 200);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.out) << out[0].x1 << "," << out[0].y1 << "," << out[0].x2 << "," << out[0].y2;
  }
  EXPECT_TRUE(unclip_boxes({{0, 0, 5, 5}}, 0, 0).empty());
}

TEST(BoxList, FractionsScaleByThePictureAndPixelsByTheFactor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor list;
  list.dims = {5, 6};
  list.data = {
      0, 0.9F, 0.1F, 0.2F, 0.5F, 0.4F,      // fractions of 1000 x 500
      0, 0.4F, 0.1F, 0.1F, 0.2F, 0.2F,      // below 0.5: skipped
      0, 0.5F, 10, 20, 1.5F, 60,            // one coordinate over 1: network pixels / r
      0, nan, 0.0F, 0.0F, 1.0F, 1.0F,       // a NaN score is kept; 1.0 is still a fraction
      0, 0.7F, -8, 4, 30, 40,               // negative pixels become 0
  };
  const auto boxes = decode_box_list(list, 0.5F, 1000, 500);
  const std::vector<TextBox> expected = {{100, 100, 500, 200}, {20, 40, 3, 120}, {0, 0, 1000, 500}, {0, 8, 60, 80}};
  EXPECT_EQ(boxes, expected);
}

TEST(DetectText, FindsTheDarkRegionsOfAPictureThroughTheMapModel) {
  auto session = OnnxSession::load(testing::model("det_map"));
  ASSERT_TRUE(session) << session.error();

  auto small = picture(200, 100);
  fill(small, 20, 30, 100, 30, 0);
  auto boxes = detect_text(*session, small);
  ASSERT_TRUE(boxes) << boxes.error();
  // The model's kernel of the dark run (each edge pulled in by 8) grown back by the unclip distance.
  EXPECT_EQ(*boxes, (std::vector<TextBox>{{19, 29, 120, 60}}));

  // 3840 x 2160 is halved for the network and the boxes doubled back (truncated).
  auto large = picture(3840, 2160);
  fill(large, 200, 400, 400, 100, 0);
  fill(large, 2000, 1400, 40, 4, 0);  // 20 x 2 at half size: too small
  boxes = detect_text(*session, large);
  ASSERT_TRUE(boxes) << boxes.error();
  // The kernel is 184 x 34 at half size, doubled back (367 x 67 pixels inclusive), then grown by
  // 367 · 67 · 1.5 / (2 · 434) ≈ 42.5, rounded to 42.
  EXPECT_EQ(*boxes, (std::vector<TextBox>{{174, 374, 624, 524}}));

  // A full-HD screen is read at its own size: the kernel is 384 x 84, grown by
  // 384 · 84 · 1.5 / (2 · 468) ≈ 51.7, rounded to 52.
  auto screen = picture(1920, 1080);
  fill(screen, 100, 200, 400, 100, 0);
  boxes = detect_text(*session, screen);
  ASSERT_TRUE(boxes) << boxes.error();
  EXPECT_EQ(*boxes, (std::vector<TextBox>{{56, 156, 543, 343}}));

  boxes = detect_text(*session, picture(640, 480));
  ASSERT_TRUE(boxes) << boxes.error();
  EXPECT_TRUE(boxes->empty());
}

TEST(DetectText, ReadsABoxListModelAndRefusesOtherShapes) {
  auto list = OnnxSession::load(testing::model("det_boxes"));
  ASSERT_TRUE(list) << list.error();
  auto boxes = detect_text(*list, picture(20, 30));
  ASSERT_TRUE(boxes) << boxes.error();
  EXPECT_EQ(*boxes, (std::vector<TextBox>{{2, 6, 10, 12}, {10, 20, 1, 60}}));

  auto bad = OnnxSession::load(testing::model("det_bad"));
  ASSERT_TRUE(bad) << bad.error();
  boxes = detect_text(*bad, picture(200, 100));
  ASSERT_FALSE(boxes);
  EXPECT_EQ(boxes.error(), "不支持的检测输出维度: [1, 2, 128, 224]，预期 (N,6) 或 (1,1,H,W)");
}

}  // namespace
}  // namespace velkor::perception
