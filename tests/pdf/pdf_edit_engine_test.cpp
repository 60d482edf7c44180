#include "pdf/pdf_edit_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pdf_fixtures.hpp"
#include "support/temp_env.hpp"
#include "utils/module_loader.hpp"

namespace velkor::pdf {
namespace {

// The PDF editing module this build made counts a document's pages and answers a file that is no PDF with
// qpdf's text as a value (the loader's refusals are the image module's test), and the program's own search
// finds the module the edits use.
TEST(PdfEditEngine, TheModuleOfThisBuildCountsPages) {
  const auto opened = open_module<PdfEditEngine>(VELKOR_BUILT_PDF_EDIT_ENGINE, kPdfEditModule);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const PdfEditEngine& engine = **opened;
  EXPECT_EQ(engine.version, kPdfEditEngineVersion);

  velkor::testing::TempDir dir;
  const auto tree = dir / "tree.pdf";
  testing::write_inherited_pdf(tree);
  const auto pages = engine.page_count(tree);
  ASSERT_TRUE(pages.has_value()) << pages.error();
  EXPECT_EQ(*pages, 3U);

  const auto junk = engine.page_count(dir.write("junk.pdf", "not a pdf at all"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_FALSE(junk.error().empty());

  ASSERT_TRUE(pdf_edit_engine().has_value()) << pdf_edit_engine().error();
  EXPECT_EQ(*pdf_edit_engine(), &engine);
}

}  // namespace
}  // namespace velkor::pdf
