// Where the media commands write when the output's folder is not there: they make it, with its missing
// parents, and their answer names it, so the page can say a new folder holds the result; a folder that was
// there is not named, and a file standing where the folder must be is refused before anything is written.
// Real images by ImageMagick and real media by ffmpeg, through the commands the page calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "media/image_commands.hpp"
#include "media/video_commands.hpp"
#include "media_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;
using velkor::testing::run_ok;
using velkor::testing::TempHome;

TEST(OutputFoldersTest, AMissingFolderIsMadeAndNamedOnce) {
  TempHome home;
  const fs::path work = home.work();
  run_ok("/usr/bin/convert", {"-size", "16x12", "xc:red", (work / "in.png").string()});
  velkor::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=22050", "-t", "2", "-c:v", "libx264", "-c:a", "aac",
                               "-shortest"},
                              work / "clip.mp4");
  CommandRegistry registry;
  register_image_commands(registry);
  register_video_commands(registry);

  // Each command with the folder it is to write into; `file` is the output in it (empty: the folder is the
  // output).
  struct Case {
    const char* command;
    std::function<Json(const fs::path& folder)> args;
    const char* file;
  };
  const std::string png = (work / "in.png").string();
  const std::string clip = (work / "clip.mp4").string();
  const Case cases[] = {
      {"image_convert", [&](const fs::path& f) { return Json{{"inputPath", png}, {"outputPath", (f / "o.bmp").string()}}; }, "o.bmp"},
      {"image_compress", [&](const fs::path& f) { return Json{{"inputPath", png}, {"outputPath", (f / "c.jpg").string()}}; }, "c.jpg"},
      {"image_compress_batch", [&](const fs::path& f) { return Json{{"inputPaths", {png}}, {"outputDir", f.string()}}; }, ""},
      {"video_extract_frames", [&](const fs::path& f) { return Json{{"inputPath", clip}, {"outputDir", f.string()}}; }, ""},
      {"video_extract_audio", [&](const fs::path& f) { return Json{{"inputPath", clip}, {"outputPath", (f / "a.mp3").string()}}; }, "a.mp3"},
      {"video_cut", [&](const fs::path& f) { return Json{{"inputPath", clip}, {"outputPath", (f / "cut.mp4").string()}, {"startSec", 0}}; }, "cut.mp4"},
      {"audio_convert", [&](const fs::path& f) { return Json{{"inputPath", clip}, {"outputPath", (f / "s.wav").string()}}; }, "s.wav"},
  };
  for (const auto& c : cases) {
    const fs::path top = work / (std::string(c.command) + "-new");
    const fs::path folder = top / "deeper";
    auto first = registry.invoke(c.command, c.args(folder));
    ASSERT_TRUE(first) << c.command << ": " << first.error();
    EXPECT_EQ((*first)["created_dir"], folder.string()) << c.command;
    EXPECT_TRUE(fs::is_directory(folder)) << c.command;
    if (*c.file) {
      EXPECT_GT(fs::file_size(folder / c.file), 0u) << c.command;
    }

    // Into the same folder again: there already, so not named.
    auto again = registry.invoke(c.command, c.args(folder));
    ASSERT_TRUE(again) << c.command << ": " << again.error();
    EXPECT_FALSE(again->contains("created_dir")) << c.command << ": " << again->dump();

    // A file where the folder must be: refused, and nothing is made under it.
    const fs::path blocked = work / (std::string(c.command) + "-file");
    std::ofstream(blocked) << "x";
    auto refused = registry.invoke(c.command, c.args(blocked / "sub"));
    ASSERT_FALSE(refused) << c.command << ": " << refused->dump();
    EXPECT_TRUE(refused.error().starts_with("创建输出目录失败：")) << c.command << ": " << refused.error();
    EXPECT_TRUE(fs::is_regular_file(blocked)) << c.command;
  }
}

}  // namespace
}  // namespace velkor::media
