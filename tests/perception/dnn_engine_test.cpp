#include "perception/dnn_engine.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_env.hpp"

namespace velkor::perception {
namespace {

namespace fs = std::filesystem;

fs::path library_of(const void* function) {
  Dl_info info{};
  if (::dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// The OpenCV module this build made opens and reads a network; every other file is refused with the reason.
TEST(DnnEngine, OpensOnlyTheModuleOfThisBuild) {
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
      {"this build's module", VELKOR_BUILT_DNN_ENGINE, nullptr},
      {"a missing file", dir.path() / "absent.so", "No such file"},
      {"a file that is no shared object", not_elf, "does not load"},
      {"a library without the entry", libc, "has no entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = open_dnn_engine(c.file);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ((*opened)->version, kDnnEngineVersion);
      // Bytes that are no model: OpenCV's own refusal comes back as a value.
      const std::string junk = "not an onnx model";
      const auto net = (*opened)->open(junk.data(), junk.size());
      EXPECT_FALSE(net.has_value());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    }
  }
  // The program's own search finds the module the sessions use.
  ASSERT_TRUE(dnn_engine().has_value()) << dnn_engine().error();
}

}  // namespace
}  // namespace velkor::perception
