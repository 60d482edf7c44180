#include "media/image_engine.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_env.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;

// The file of a library this process has loaded, found through one of its functions.
fs::path library_of(const void* function) {
  Dl_info info{};
  if (::dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// The module this build made opens and works; every other file is refused with the reason, and the
// program's image commands keep answering instead of failing the process.
TEST(ImageEngineTest, OpensOnlyTheModuleOfThisBuild) {
  velkor::testing::TempDir dir;
  const fs::path not_elf = dir.path() / "not-a-module.so";
  std::ofstream(not_elf) << "this is text, not a shared object\n";
  const fs::path libc = library_of(reinterpret_cast<const void*>(&::strlen));
  ASSERT_FALSE(libc.empty());

  struct Case {
    const char* what;
    fs::path file;
    const char* error;  // nullptr: the table is answered
  };
  const Case cases[] = {
      {"this build's module", VELKOR_BUILT_IMAGE_ENGINE, nullptr},
      {"a missing file", dir.path() / "absent.so", "No such file"},
      {"a file that is no shared object", not_elf, "图片处理组件无法加载"},
      {"a library without the entry", libc, "缺少入口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = open_image_engine(c.file);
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
}

}  // namespace
}  // namespace velkor::media
