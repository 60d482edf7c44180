// Where models, captures and dictionaries are looked for, and the private captures folder with its
// exclusive files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/png.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "utils/paths.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;
using testing::TempHome;

class ResourceDirs : public ::testing::Test {
 protected:
  TempHome home;
  void set(const char* name, std::optional<std::string> value) { home.env().set(name, std::move(value)); }
  fs::path make(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
};

TEST_F(ResourceDirs, ModelsOnlyFromTheUsersFolderOrTheVariable) {
  const fs::path data_models = home.data_home() / "velkor" / "models" / "vision";
  const fs::path older_models = home.data_home() / "Velkor" / "models";
  const fs::path work = home.work() / "proj" / "shell";
  fs::create_directories(work);
  fs::current_path(work);
  // A checkout or a downloaded folder the program is started in holds model files of its own: none of
  // them is a candidate.
  for (const fs::path& planted : {work / "shell" / "desktop" / "models", work.parent_path() / "shell" / "desktop" / "models",
                                  work / "../shell/desktop/models"}) {
    make(planted);
  }
  EXPECT_EQ(first_models_dir(models_dir_candidates()), std::nullopt);
  EXPECT_EQ(resolve_models_dir(), std::nullopt);
  EXPECT_EQ(resolve_vision_models_dir(), std::nullopt);

  // Where older versions kept them is read while it is the only one; the new folder wins once it exists.
  make(older_models);
  EXPECT_EQ(first_models_dir(models_dir_candidates()), older_models);
  EXPECT_EQ(user_vision_models_dir(), older_models);
  make(data_models);
  EXPECT_EQ(first_models_dir(models_dir_candidates()), data_models);
  EXPECT_EQ(user_vision_models_dir(), data_models);
  EXPECT_EQ(resolve_models_dir(), data_models);

  // The variable wins when it names something that exists, a plain file included; else it is skipped.
  set("VELKOR_MODELS_DIR", (home.root() / "missing").string());
  EXPECT_EQ(first_models_dir(models_dir_candidates()), data_models);
  const fs::path file = home.dir().write("models.bin", "x");
  set("VELKOR_MODELS_DIR", file.string());
  EXPECT_EQ(first_models_dir(models_dir_candidates()), file);
  set("VELKOR_MODELS_DIR", "");
  EXPECT_EQ(first_models_dir(models_dir_candidates()), data_models);
  ASSERT_EQ(models_dir_candidates().size(), 2U);
}

TEST_F(ResourceDirs, CapturesAndDictionaries) {
  const fs::path fallback = fs::temp_directory_path() / ("velkor-" + std::to_string(::geteuid())) / "captures";
  struct Case {
    std::optional<std::string> captures, dict, data;
    fs::path want_captures, want_dict;
  };
  const std::string data = (home.root() / "data").string();
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, fallback, home.data_home() / "velkor" / "dicts"},
      {"", "", std::nullopt, fallback, fs::path()},
      {"/x/caps", std::nullopt, data, "/x/caps", fs::path(data) / "dicts"},
      {std::nullopt, "/d/dicts", data, fallback, "/d/dicts"},
      {std::nullopt, std::nullopt, "", fallback, fs::path("dicts")},
  };
  for (const auto& c : cases) {
    set("VELKOR_CAPTURES_DIR", c.captures);
    set("VELKOR_DICT_DIR", c.dict);
    set("VELKOR_DATA_DIR", c.data);
    EXPECT_EQ(captures_dir_path(), c.want_captures);
    EXPECT_EQ(dict_dir(), c.want_dict);
  }
  set("VELKOR_DICT_DIR", std::nullopt);
  set("VELKOR_DATA_DIR", std::nullopt);
  set("XDG_DATA_HOME", std::nullopt);
  set("HOME", std::nullopt);
  EXPECT_EQ(dict_dir(), fs::path(".") / "Velkor" / "dicts");
}

TEST_F(ResourceDirs, DefaultCapturesFolderIsPrivateAndNeverALink) {
  set("TMPDIR", home.root().string());
  set("VELKOR_CAPTURES_DIR", std::nullopt);
  const fs::path own = home.root() / ("velkor-" + std::to_string(::geteuid()));
  // A planted link in place of the user's folder is refused, not followed.
  fs::create_directories(home.root() / "elsewhere");
  fs::create_directory_symlink(home.root() / "elsewhere", own);
  auto refused = desktop::prepare_captures_dir();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.root() / "elsewhere" / "captures"));
  fs::remove(own);

  // Made 0700; a loosened folder of ours is tightened again.
  auto dir = desktop::prepare_captures_dir();
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, own / "captures");
  ::chmod(dir->c_str(), 0777);
  ASSERT_TRUE(desktop::prepare_captures_dir());
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder the user names is simply created.
  set("VELKOR_CAPTURES_DIR", (home.root() / "mine" / "caps").string());
  EXPECT_EQ(desktop::prepare_captures_dir().value(), home.root() / "mine" / "caps");
  EXPECT_TRUE(fs::is_directory(home.root() / "mine" / "caps"));
}

TEST_F(ResourceDirs, PngFilesAreNewFilesOnlyAndDecodeToTheirPixels) {
  desktop::RgbaImage image(3, 2);
  const std::uint8_t pixels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                 10, 20, 30, 255, 40, 50, 60, 128, 0, 0, 0, 0};
  image.pixels.assign(std::begin(pixels), std::end(pixels));
  const fs::path out = home.root() / "shot.png";
  ASSERT_TRUE(desktop::write_png_file(out, image));
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ImageMagick reads back exactly the pixels written.
  const std::string decoded = testing::run_tool("convert", {out.string(), "-depth", "8", "rgba:-"});
  EXPECT_EQ(decoded, std::string(std::begin(pixels), std::end(pixels)));

  // An existing file and a planted link are both refused, and the link's target stays untouched.
  EXPECT_FALSE(desktop::write_png_file(out, image));
  const fs::path target = home.dir().write("target.txt", "keep");
  fs::create_symlink(target, home.root() / "link.png");
  EXPECT_FALSE(desktop::write_png_file(home.root() / "link.png", image));
  EXPECT_EQ(testing::read_file(target), "keep");
}

}  // namespace
}  // namespace velkor
