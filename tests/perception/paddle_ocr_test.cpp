// The OCR engine: loading from a models folder and its failures, whole-picture reads in both orders, the
// shared slot under concurrent first use, and the screenshot job on the blocking pool.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imaging/codec.hpp"
#include "model_fixtures.hpp"
#include "perception/paddle_ocr.hpp"
#include "perception/perception_jobs.hpp"
#include "perception/text_detection.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::perception {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string key_lines(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "k" + std::to_string(i) + "\n";
  return text;
}

// A models folder with the given detector and recogniser (names of test models; empty leaves it out) and a
// character list of `keys` lines whose first entry is "字".
fs::path models_folder(const velkor::testing::TempDir& dir, const std::string& det, const std::string& rec,
                       std::size_t keys = 120) {
  const fs::path folder = dir / "models";
  fs::create_directories(folder);
  if (!det.empty()) fs::copy_file(testing::model(det), folder / kDetectionModelFile);
  if (!rec.empty()) fs::copy_file(testing::model(rec), folder / kRecognitionModelFile);
  if (keys > 0) dir.write("models/" + std::string(kCharacterListFile), "字\n" + key_lines(keys - 1));
  return folder;
}

// A white PNG of w × h with black rectangles (x, y, w, h).
fs::path png(const velkor::testing::TempDir& dir, const std::string& name, std::uint32_t w, std::uint32_t h,
             std::initializer_list<std::array<std::uint32_t, 4>> dark) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 255);
  for (const auto& r : dark) {
    for (std::uint32_t y = r[1]; y < r[1] + r[3]; ++y) {
      for (std::uint32_t x = r[0]; x < r[0] + r[2]; ++x) {
        std::fill_n(&rgba[(std::size_t{y} * w + x) * 4], 3, 0);
      }
    }
  }
  auto bytes = imaging::encode_png_rgba(w, h, rgba);
  EXPECT_TRUE(bytes);
  return dir.write(name, *bytes);
}

TEST(PaddleOcrCreate, ReportsEachMissingOrBrokenFile) {
  velkor::testing::TempDir dir;
  const fs::path folder = dir / "models";
  struct Case {
    const char* what;
    std::function<void()> arrange;  // on top of a complete folder
    std::string error;              // a prefix of the message; empty: success
  };
  const std::string det = (folder / kDetectionModelFile).string(), rec = (folder / kRecognitionModelFile).string();
  const Case cases[] = {
      {"complete", [] {}, ""},
      {"no detector", [&] { fs::remove(det); }, "检测模型未找到: " + det + "\n重新构建时会自动下载（shell/build）"},
      {"no recogniser", [&] { fs::remove(rec); }, "识别模型未找到: " + rec + "\n重新构建时会自动下载（shell/build）"},
      {"broken detector", [&] { dir.write("models/" + std::string(kDetectionModelFile), "not a model"); },
       "加载检测模型失败: "},
      {"broken recogniser", [&] { dir.write("models/" + std::string(kRecognitionModelFile), std::string(64, '\xff')); },
       "加载识别模型失败: "},
      {"both broken: the detector is named (they load side by side)",
       [&] {
         dir.write("models/" + std::string(kDetectionModelFile), "not a model");
         dir.write("models/" + std::string(kRecognitionModelFile), std::string(64, '\xff'));
       },
       "加载检测模型失败: " + det + ": not an ONNX model"},
      {"a folder in the recogniser's place", [&] {
         fs::remove(rec);
         fs::create_directory(rec);
       },
       "加载识别模型失败: " + rec + ": not a regular file"},
      {"no character list", [&] { fs::remove(folder / kCharacterListFile); }, "读取字典失败: "},
      {"99 keys", [&] { dir.write("models/" + std::string(kCharacterListFile), key_lines(99)); },
       "字典内容异常: 仅 99 个字符 (预期 ~6623)"},
      {"100 keys", [&] { dir.write("models/" + std::string(kCharacterListFile), key_lines(100)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    models_folder(dir, "det_map", "rec_dark");
    c.arrange();
    auto engine = PaddleOcr::create_from(folder);
    if (c.error.empty()) {
      ASSERT_TRUE(engine) << engine.error();
      continue;
    }
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().substr(0, c.error.size()), c.error);
    if (c.error.back() != ' ') {
      EXPECT_EQ(engine.error(), c.error);
    }
  }
}

TEST(PaddleOcrCreate, WithoutAModelsFolderNamesTheVariable) {
  velkor::testing::TempHome home;  // no VELKOR_MODELS_DIR, the working directory inside the temp folder
  home.env().set("VELKOR_MODELS_DIR", (home.root() / "absent").string());
  auto engine = PaddleOcr::create();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "未找到模型目录，请设置 VELKOR_MODELS_DIR 环境变量或确保模型文件在正确位置");
}

TEST(CharacterList, SplitsLinesAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},         {"a\nb", {"a", "b"}},           {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},   {" a \n", {" a "}},             {"", {}},
      {"\n", {""}},                   {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_character_list(c.text), c.lines) << ::testing::PrintToString(c.text);
}

// Where each crop lies: a picture whose pixel (x, y) holds x in red and y in green, so the crop's first and
// last pixels name its corners.
TEST(ReadingCrop, TheReadMarginIsAShareOfTheBox) {
  desktop::RgbaImage picture(200, 100);
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      std::uint8_t* p = picture.at(x, y);
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 0, p[3] = 255;
    }
  }
  struct Case {
    const char* what;
    TextBox box;
    std::uint32_t left, top, width, height;  // of the crop; 0 × 0 for none
  };
  const Case cases[] = {
      // A box gets 5% of its width at each side, 10% of its height above and below.
      {"a box", {20, 30, 120, 50}, 15, 28, 110, 24},
      {"a taller box", {10, 20, 110, 60}, 5, 16, 110, 48},
      {"a box at the picture's edge", {150, 60, 199, 99}, 148, 57, 52, 43},
      {"a list box kept inside the picture", {2, 1, 199, 99}, 0, 0, 200, 100},
      {"a list box without width", {20, 30, 20, 50}, 20, 30, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const desktop::RgbaImage crop = reading_crop(picture, c.box);
    ASSERT_EQ(crop.width, c.width);
    ASSERT_EQ(crop.height, c.height);
    if (c.width == 0) continue;
    EXPECT_EQ(crop.at(0, 0)[0], c.left);
    EXPECT_EQ(crop.at(0, 0)[1], c.top);
    EXPECT_EQ(crop.at(c.width - 1, c.height - 1)[0], c.left + c.width - 1);
    EXPECT_EQ(crop.at(c.width - 1, c.height - 1)[1], c.top + c.height - 1);
  }
}

TEST(PaddleOcrRead, OrdersLinesByTopEdgeAndBlocksByTopThenLeft) {
  velkor::testing::TempDir dir;
  // The detector lists the right line first, then the left line of the same top, then one below; the right
  // line holds two dark runs, the left one one, the lower one none (its text is empty and dropped).
  auto engine = PaddleOcr::create_from(models_folder(dir, "det_pair", "rec_dark"));
  ASSERT_TRUE(engine) << engine.error();
  const auto file = png(dir, "screen.png", 400, 200, {{230, 56, 40, 38}, {300, 56, 40, 38}, {60, 56, 80, 38}});

  auto text = engine->ocr(file);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "字字\n字");

  auto blocks = engine->ocr_with_boxes(file);
  ASSERT_TRUE(blocks) << blocks.error();
  // Boxes of the detector (fractions of 400 x 200), not the enlarged crops.
  EXPECT_EQ(*blocks, (std::vector<OcrBlock>{{"字", 20, 50, 160, 50}, {"字字", 220, 50, 160, 50}}));

  const std::vector<std::uint8_t> rgb(400 * 200 * 3, 255);
  text = engine->ocr_image(RgbImage{400, 200, rgb});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
}

TEST(PaddleOcrRead, ReadsAPictureEndToEndThroughTheMapDetector) {
  velkor::testing::TempDir dir;
  auto engine = PaddleOcr::create_from(models_folder(dir, "det_map", "rec_dark"));
  ASSERT_TRUE(engine) << engine.error();
  const auto file = png(dir, "lines.png", 300, 200, {{30, 120, 200, 30}, {30, 20, 120, 30}});
  auto blocks = engine->ocr_with_boxes(file);
  ASSERT_TRUE(blocks) << blocks.error();
  // The detector's kernels (each dark edge pulled in by 8) grown back around the dark runs.
  EXPECT_EQ(*blocks, (std::vector<OcrBlock>{{"字", 29, 19, 121, 31}, {"字", 28, 118, 203, 33}}));
  auto text = engine->ocr(png(dir, "blank.png", 300, 200, {}));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
  blocks = engine->ocr_with_boxes(dir / "blank.png");
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->empty());
}

TEST(PaddleOcrRead, FailuresEndTheWholeCall) {
  velkor::testing::TempDir dir;
  auto engine = PaddleOcr::create_from(models_folder(dir, "det_map", "rec_dark"));
  ASSERT_TRUE(engine) << engine.error();
  const fs::path missing = dir / "missing.png";
  auto text = engine->ocr(missing);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("打开图像失败 " + missing.string() + ": ")) << text.error();
  auto blocks = engine->ocr_with_boxes(dir.write("fake.png", "not a picture"));
  ASSERT_FALSE(blocks);
  EXPECT_TRUE(blocks.error().starts_with("打开图像失败 " + (dir / "fake.png").string() + ": ")) << blocks.error();

  velkor::testing::TempDir other;
  auto bad_rec = PaddleOcr::create_from(models_folder(other, "det_map", "rec_bad"));
  ASSERT_TRUE(bad_rec) << bad_rec.error();
  text = bad_rec->ocr(png(other, "line.png", 300, 100, {{30, 20, 120, 30}}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "不支持的识别输出维度: [8, 40]");

  velkor::testing::TempDir third;
  auto bad_det = PaddleOcr::create_from(models_folder(third, "det_bad", "rec_dark"));
  ASSERT_TRUE(bad_det) << bad_det.error();
  text = bad_det->ocr(png(third, "line.png", 300, 100, {}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "不支持的检测输出维度: [1, 2, 128, 320]，预期 (N,6) 或 (1,1,H,W)");
}

TEST(EngineSlot, StaysEmptyAfterAFailedCreationAndBuildsOnceItCan) {
  velkor::testing::TempDir dir;
  const fs::path folder = models_folder(dir, "", "rec_dark");
  int built = 0;
  EngineSlot slot([&] {
    ++built;
    return PaddleOcr::create_from(folder);
  });
  const auto keys = [](PaddleOcr& e) -> std::expected<std::size_t, std::string> { return e.keys().size(); };
  auto first = slot.with(keys);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("检测模型未找到: ")) << first.error();

  fs::copy_file(testing::model("det_map"), folder / kDetectionModelFile);
  auto second = slot.with(keys);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 120u);
  fs::remove(folder / kDetectionModelFile);  // the loaded engine is kept
  EXPECT_TRUE(slot.with(keys));
  EXPECT_EQ(built, 2);
}

TEST(EngineSlot, TwoThreadsUsingItFirstBuildOneEngine) {
  velkor::testing::TempDir dir;
  const fs::path folder = models_folder(dir, "det_map", "rec_dark");
  std::atomic<int> built = 0;
  std::atomic<bool> second_called = false;
  EngineSlot slot([&] {
    ++built;
    // Hold the creation until the other thread has made its call, so it meets the lock.
    velkor::testing::wait_until([&] { return second_called.load(); }, 10s);
    return PaddleOcr::create_from(folder);
  });
  std::atomic<const PaddleOcr*> seen[2] = {nullptr, nullptr};
  std::thread a([&] { (void)slot.with([&](PaddleOcr& e) -> std::expected<int, std::string> { seen[0] = &e; return 0; }); });
  velkor::testing::wait_until([&] { return built.load() == 1; }, 10s);
  std::thread b([&] {
    second_called = true;
    (void)slot.with([&](PaddleOcr& e) -> std::expected<int, std::string> { seen[1] = &e; return 0; });
  });
  a.join();
  b.join();
  EXPECT_EQ(built.load(), 1);
  ASSERT_NE(seen[0].load(), nullptr);
  EXPECT_EQ(seen[0].load(), seen[1].load());
}

TEST(SharedEngine, TheScreenshotJobReadsThroughTheProcessSlot) {
  velkor::testing::TempDir dir;
  velkor::testing::ScopedEnv env;
  env.set("VELKOR_MODELS_DIR", models_folder(dir, "det_map", "rec_dark").string());
  BlockingPool pool(2, 8);
  auto job = submit_screenshot_text_blocks(pool, png(dir, "shot.png", 300, 100, {{30, 20, 120, 30}}));
  ASSERT_TRUE(job) << job.error().to_string();
  auto blocks = job->get_for(60s);
  ASSERT_TRUE(blocks) << blocks.error().to_string();
  EXPECT_EQ(*blocks, (std::vector<OcrBlock>{{"字", 29, 19, 121, 31}}));

  auto text = PaddleOcr::with_engine([&](PaddleOcr& e) { return e.ocr(dir / "shot.png"); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "字");

  auto failed = screenshot_text_blocks(dir / "none.png");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Tool error: PaddleOCR 失败: 打开图像失败 ")) << failed.error().to_string();
  pool.stop();
}

}  // namespace
}  // namespace velkor::perception
