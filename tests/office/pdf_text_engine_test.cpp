#include "office/pdf_text_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_env.hpp"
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
  const auto layer = (*opened)->from_bytes(junk.data(), static_cast<int>(junk.size()), PdfTextBounds{.max_pages = 4});
  EXPECT_EQ(layer.open, PdfTextLayer::Open::Unreadable);
  EXPECT_TRUE(layer.texts.empty());
  ASSERT_TRUE(pdf_text_engine().has_value()) << pdf_text_engine().error();
}

// A page's drawing operators, the document's and the caller's stop each end the reading in the page they
// are passed in, which is not read; the pages before it are. The files: one page of 100,000 operators, and
// fifty pages that share one stream of 1,050,000.
TEST(PdfTextEngine, AReadingEndsInThePageWhereItPassesItsBoundsOrIsStopped) {
  const auto& engine = pdf_text_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const auto corpus = velkor::testing::source_dir() / "fuzz/corpus/pdf_file";
  const std::string one_page = velkor::testing::read_file(corpus / "ops_100.pdf");
  const std::string shared = velkor::testing::read_file(corpus / "shared_stream.pdf");
  bool stop_now = true;
  const struct {
    const char* name;
    const std::string& pdf;
    PdfTextBounds bounds;
    PdfTextLayer::Stop stop;
    std::size_t pages_read;
  } cases[] = {
      {"within the bounds", one_page, PdfTextBounds{}, PdfTextLayer::Stop::None, 1},
      {"a page past its operators", one_page, PdfTextBounds{.page_operators = 50'000}, PdfTextLayer::Stop::PageOperators, 0},
      {"the window's bounds", shared, PdfTextBounds{}, PdfTextLayer::Stop::PageOperators, 0},
      {"the document past its operators", shared,
       PdfTextBounds{.page_operators = 1'100'000, .document_operators = 1'500'000}, PdfTextLayer::Stop::DocumentOperators, 1},
      {"stopped", shared,
       PdfTextBounds{.stopped = [](void* now) { return *static_cast<bool*>(now); }, .context = &stop_now},
       PdfTextLayer::Stop::Stopped, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layer = (*engine)->from_bytes(c.pdf.data(), static_cast<int>(c.pdf.size()), c.bounds);
    ASSERT_EQ(layer.open, PdfTextLayer::Open::Ok);
    EXPECT_EQ(layer.stop, c.stop);
    EXPECT_EQ(layer.texts.size(), c.pages_read);
  }
}

}  // namespace
}  // namespace velkor::office
