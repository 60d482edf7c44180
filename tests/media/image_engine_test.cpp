#include "media/image_engine.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_env.hpp"
#include "utils/module_loader.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;

// The file of a library this process has loaded, found through one of its functions.
fs::path library_of(const void* function) {
  Dl_info info{};
  if (::dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// The module this build made opens and works; every other file is refused with the reason (the loader is
// the one every module goes through), and the program's image commands keep answering instead of failing
// the process.
TEST(ImageEngineTest, OpensOnlyTheModuleOfThisBuild) {
  velkor::testing::TempDir dir;
  const fs::path not_elf = dir.path() / "not-a-module.so";
  std::ofstream(not_elf) << "this is text, not a shared object\n";
  const fs::path libc = library_of(reinterpret_cast<const void*>(&::strlen));
  ASSERT_FALSE(libc.empty());
  ModuleKind older = kImageModule;
  older.version = kImageEngineVersion + 1;
  ModuleKind other_shapes = kImageModule;
  other_shapes.shapes = kImageModule.shapes + 1;

  struct Case {
    const char* what;
    fs::path file;
    const ModuleKind* kind;
    const char* error;  // nullptr: the table is answered
  };
  const Case cases[] = {
      {"this build's module", VELKOR_BUILT_IMAGE_ENGINE, &kImageModule, nullptr},
      {"a missing file", dir.path() / "absent.so", &kImageModule, "No such file"},
      {"a file that is no shared object", not_elf, &kImageModule, "图片处理组件无法加载"},
      {"a library without the entry", libc, &kImageModule, "缺少入口"},
      {"a module of another table version", VELKOR_BUILT_IMAGE_ENGINE, &older, "不是同一次构建"},
      {"a module whose records differ", VELKOR_BUILT_IMAGE_ENGINE, &other_shapes, "不是同一次构建"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = open_module<ImageEngine>(c.file, *c.kind);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ((*opened)->version, kImageEngineVersion);
      // A call through the table runs the module's own checks.
      const auto info = (*opened)->info(ImageInfoArgs{.path = (dir.path() / "none.png").string()});
      ASSERT_FALSE(info.has_value());
      EXPECT_NE(info.error().find("图片文件不存在"), std::string::npos) << info.error();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    }
  }

  // Found where the program keeps it: beside the executable, else where the build wrote it; neither, and
  // the failure names the places looked in.
  EXPECT_TRUE(find_module<ImageEngine>(kImageModule, VELKOR_BUILT_IMAGE_ENGINE).has_value());
  const auto absent = (dir.path() / "absent.so").string();
  const auto nowhere = find_module<ImageEngine>(kImageModule, absent.c_str());
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_NE(nowhere.error().find("图片处理组件缺失"), std::string::npos) << nowhere.error();
  EXPECT_NE(nowhere.error().find(absent), std::string::npos) << nowhere.error();
}

}  // namespace
}  // namespace velkor::media
