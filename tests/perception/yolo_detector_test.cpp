// The icon detector: anchor decoding and suppression tables, the Lanczos input against ImageMagick, runs
// through small models, and the missing, broken and odd models that must not fail the caller.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "imaging/codec.hpp"
#include "model_fixtures.hpp"
#include "perception/perception_jobs.hpp"
#include "perception/yolo_detector.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::perception {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// [1, 5, N] from anchors (cx, cy, w, h, score).
Tensor anchors(std::initializer_list<std::array<float, 5>> list) {
  const auto n = static_cast<std::int64_t>(list.size());
  Tensor t = Tensor::zeros({1, 5, n});
  std::size_t j = 0;
  for (const auto& a : list) {
    for (std::size_t row = 0; row < 5; ++row) t.data[row * static_cast<std::size_t>(n) + j] = a[row];
    ++j;
  }
  return t;
}

Element box(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, float c) {
  return {x, y, w, h, c, ElementKind::Icon};
}

TEST(IconAnchors, ScaleToTheFrameAndKeepScoresFromAQuarter) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto found = decode_anchors(anchors({
                                        {320, 320, 64, 64, 0.9F},    // the 1280 x 720 example
                                        {100, 100, 40, 40, 0.25F},   // exactly the threshold: kept
                                        {100, 100, 40, 40, 0.2499F}, // below: dropped
                                        {630, 320, 60, 20, 0.6F},    // past the right edge: cut there
                                        {660, 320, 10, 10, 0.5F},    // starting beyond it: width 1
                                        {10, 10, 40, 40, nan},       // a NaN score is kept
                                        {nan, 50, nan, 10, 0.7F},    // NaN position 0, NaN width all the room
                                    }),
                                    1280, 720);
  const std::vector<Element> expected = {
      box(576, 324, 128, 72, 0.9F), box(160, 90, 80, 45, 0.25F), box(1200, 348, 80, 22, 0.6F),
      box(1310, 354, 1, 11, 0.5F),  box(0, 0, 80, 45, nan),      box(0, 50, 1280, 11, 0.7F),
  };
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].x, expected[i].x);
    EXPECT_EQ(found[i].y, expected[i].y);
    EXPECT_EQ(found[i].w, expected[i].w);
    EXPECT_EQ(found[i].h, expected[i].h);
    EXPECT_EQ(std::isnan(found[i].confidence), std::isnan(expected[i].confidence));
  }
}

TEST(IconSuppression, DropsLaterBoxesOverlappingAKeptOneAboveTheLimit) {
  struct Case {
    const char* what;
    std::vector<Element> in;
    std::vector<Element> kept;
  };
  // 29 x 10 boxes 11 apart overlap by 180 of 400: IoU exactly 0.45; 10 apart by 190 of 390.
  const Case cases[] = {
      {"IoU 0.45 keeps both", {box(0, 0, 29, 10, 0.8F), box(11, 0, 29, 10, 0.9F)},
       {box(11, 0, 29, 10, 0.9F), box(0, 0, 29, 10, 0.8F)}},
      {"IoU above drops the weaker", {box(0, 0, 29, 10, 0.8F), box(10, 0, 29, 10, 0.9F)}, {box(10, 0, 29, 10, 0.9F)}},
      {"a dropped box suppresses nothing",
       {box(0, 0, 100, 10, 0.9F), box(30, 0, 100, 10, 0.8F), box(60, 0, 100, 10, 0.7F)},
       {box(0, 0, 100, 10, 0.9F), box(60, 0, 100, 10, 0.7F)}},
      {"equal confidences keep anchor order", {box(0, 0, 5, 5, 0.5F), box(50, 0, 5, 5, 0.5F), box(9, 9, 5, 5, 0.6F)},
       {box(9, 9, 5, 5, 0.6F), box(0, 0, 5, 5, 0.5F), box(50, 0, 5, 5, 0.5F)}},
      {"empty boxes never overlap", {box(0, 0, 0, 0, 0.9F), box(0, 0, 0, 0, 0.8F)},
       {box(0, 0, 0, 0, 0.9F), box(0, 0, 0, 0, 0.8F)}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(suppress_overlaps(c.in), c.kept) << c.what;
}

// A picture with edges, gradients and fine detail, where the filters' lobes show.
std::vector<std::uint8_t> test_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1U));
      p[1] = ((x / 7 + y / 5) % 2) ? 250 : 5;
      p[2] = static_cast<std::uint8_t>((x * 37 + y * 91 + (x * y) % 13 * 17) % 256);
    }
  }
  return rgb;
}

TEST(IconInput, TheLanczosResampleMatchesImageMagickWithinOne) {
  velkor::testing::TempDir dir;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {300, 200}, {1000, 400}, {640, 640}, {97, 1500}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto rgb = test_picture(w, h);
    testing::write_ppm(dir / "in.ppm", w, h, rgb);
    auto run = run_capture("convert", {(dir / "in.ppm").string(), "-filter", "Lanczos", "-resize", "640x640!",
                                       "-depth", "8", "rgb:" + (dir / "out.rgb").string()}, 120s);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().to_string());
    const std::string theirs = velkor::testing::read_file(dir / "out.rgb");
    ASSERT_EQ(theirs.size(), 640u * 640 * 3);

    desktop::RgbaImage frame(w, h);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      std::copy_n(&rgb[i * 3], 3, &frame.pixels[i * 4]);
      frame.pixels[i * 4 + 3] = 128;  // alpha is dropped, not applied
    }
    const Tensor t = icon_input(frame);
    ASSERT_EQ(t.dims, (Dims{1, 3, 640, 640}));
    int worst = 0;
    const std::size_t plane = 640 * 640;
    for (std::size_t i = 0; i < plane; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        const int ours = static_cast<int>(std::lround(t.data[c * plane + i] * 255.0F));
        worst = std::max(worst, std::abs(ours - static_cast<unsigned char>(theirs[i * 3 + c])));
      }
    }
    EXPECT_LE(worst, 1);
  }
}

// A models folder holding `model` as icon_detect.onnx (nothing for an empty name), named by VELKOR_MODELS_DIR.
struct IconModels {
  velkor::testing::TempDir dir;
  velkor::testing::ScopedEnv env;
  explicit IconModels(const std::string& model, const std::string& bytes = {}) {
    fs::create_directories(dir / "models");
    if (!model.empty()) fs::copy_file(testing::model(model), dir / "models" / kIconModelFile);
    if (!bytes.empty()) dir.write("models/icon_detect.onnx", bytes);
    env.set("VELKOR_MODELS_DIR", (dir / "models").string());
  }
};

desktop::Frame frame_of(std::uint32_t w, std::uint32_t h) {
  desktop::Frame f;
  f.id = "frame";
  f.image = desktop::RgbaImage(w, h);
  return f;
}

std::size_t count(const velkor::testing::LogCapture& log, const std::string& level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& [l, m] : log.events()) n += (l == level && m == text) ? 1 : 0;
  return n;
}

TEST(YoloDetector, DetectsThroughTheModelAndSuppressesOverlaps) {
  IconModels models("yolo_fixed");
  YoloDetector detector;
  auto found = detector.detect(frame_of(1280, 720));
  ASSERT_TRUE(found) << found.error().display();
  // Anchors 0.9 and 0.6 and 0.25 are kept (0.2499 is not), highest first.
  EXPECT_EQ(*found, (std::vector<Element>{box(576, 324, 128, 72, 0.9F), box(1200, 348, 80, 22, 0.6F),
                                          box(160, 90, 80, 45, 0.25F)}));
  fs::remove(models.dir / "models" / kIconModelFile);  // loaded once, kept
  EXPECT_TRUE(detector.detect(frame_of(1280, 720)));

  desktop::Frame short_frame = frame_of(10, 10);
  short_frame.image.pixels.resize(399);
  auto bad = detector.detect(short_frame);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "[yolo] 无效的帧像素数据");
}

TEST(YoloDetector, AMissingOrBrokenModelIsAWarningAndNoIcons) {
  struct Case {
    const char* what;
    std::string model, bytes, warning;
  };
  const Case cases[] = {
      {"missing", "", "", "[yolo] detect 跳过（模型未加载）: [yolo] 未找到 icon_detect.onnx 模型文件"},
      {"broken", "", "\x08\x07garbage", "[yolo] detect 跳过（模型未加载）: [yolo] 加载模型失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IconModels models(c.model, c.bytes);
    YoloDetector detector;
    auto init = detector.init();
    ASSERT_FALSE(init);
    EXPECT_TRUE(init.error().display().starts_with(c.warning.substr(c.warning.rfind("[yolo]"))));
    for (int i = 0; i < 2; ++i) {  // logged again on every call (a fresh capture each: repeats fold)
      velkor::testing::LogCapture log;
      auto found = detector.detect(frame_of(64, 64));
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_TRUE(found->empty());
      std::size_t warnings = 0;
      for (const auto& [level, message] : log.events()) warnings += (level == "WARN" && message.starts_with(c.warning));
      EXPECT_EQ(warnings, 1u);
    }
  }
}

TEST(YoloDetector, AnOutputWithoutAScoreRowIsAWarningAndNoIcons) {
  IconModels models("yolo_noscore");
  velkor::testing::LogCapture log;
  YoloDetector detector;
  auto found = detector.detect(frame_of(64, 64));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(count(log, "WARN", "[yolo] 非预期输出形状: [1, 4, 8]"), 1u);
}

TEST(ScreenshotIcons, RunOnTheBlockingPoolAndNameTheFileThatDoesNotOpen) {
  IconModels models("yolo_fixed");
  std::vector<std::uint8_t> rgba(1280 * 720 * 4, 200);
  auto bytes = imaging::encode_png_rgba(1280, 720, rgba);
  ASSERT_TRUE(bytes);
  const auto file = models.dir.write("shot.png", *bytes);
  BlockingPool pool(2, 8);
  auto job = submit_screenshot_icons(pool, std::make_shared<YoloDetector>(), file);
  ASSERT_TRUE(job) << job.error().to_string();
  auto icons = job->get_for(60s);
  ASSERT_TRUE(icons) << icons.error().to_string();
  EXPECT_EQ(icons->size(), 3u);

  YoloDetector detector;
  auto missing = screenshot_icons(detector, models.dir / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("Tool error: 打开图片失败 " + (models.dir / "none.png").string() + ": "))
      << missing.error().to_string();
  pool.stop();
}

}  // namespace
}  // namespace velkor::perception
