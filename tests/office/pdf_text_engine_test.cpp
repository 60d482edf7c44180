#include "office/pdf_text_engine.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_env.hpp"

namespace velkor::office {
namespace {

namespace fs = std::filesystem;

fs::path library_of(const void* function) {
  Dl_info info{};
  if (::dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// The PDF text module this build made opens and reads a document; every other file is refused with the reason.
TEST(PdfTextEngine, OpensOnlyTheModuleOfThisBuild) {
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
      {"this build's module", VELKOR_BUILT_PDF_TEXT_ENGINE, nullptr},
      {"a missing file", dir.path() / "absent.so", "No such file"},
      {"a file that is no shared object", not_elf, "does not load"},
      {"a library without the entry", libc, "has no entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = open_pdf_text_engine(c.file);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ((*opened)->version, kPdfTextEngineVersion);
      // Bytes that are no PDF: an unreadable document, as a value.
      const std::string junk = "not a pdf";
      const auto layer = (*opened)->from_bytes(junk.data(), static_cast<int>(junk.size()), 4);
      EXPECT_EQ(layer.open, PdfTextLayer::Open::Unreadable);
      EXPECT_TRUE(layer.texts.empty());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    }
  }
  // The program's own search finds the module the sessions use.
  ASSERT_TRUE(pdf_text_engine().has_value()) << pdf_text_engine().error();
}

}  // namespace
}  // namespace velkor::office
