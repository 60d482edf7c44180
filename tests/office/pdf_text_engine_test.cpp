#include "office/pdf_text_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/module_loader.hpp"

namespace velkor::office {
namespace {

// The PDF text module this build made opens and reads a document (the loader's refusals are the image
// module's test), and the program's own search finds it.
TEST(PdfTextEngine, TheModuleOfThisBuildReadsADocument) {
  const auto opened = open_module<PdfTextEngine>(VELKOR_BUILT_PDF_TEXT_ENGINE, kPdfTextModule);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->version, kPdfTextEngineVersion);
  // Bytes that are no PDF: an unreadable document, as a value.
  const std::string junk = "not a pdf";
  const auto layer = (*opened)->from_bytes(junk.data(), static_cast<int>(junk.size()), 4);
  EXPECT_EQ(layer.open, PdfTextLayer::Open::Unreadable);
  EXPECT_TRUE(layer.texts.empty());
  ASSERT_TRUE(pdf_text_engine().has_value()) << pdf_text_engine().error();
}

}  // namespace
}  // namespace velkor::office
