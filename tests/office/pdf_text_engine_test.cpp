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

// A page's drawing operators, the document's, the caller's stop, and the bytes and XObjects a page draws
// and the document's, each end the reading in the page they are passed in, which is not read; the pages
// before it are. The files: one page of 100,000 operators, fifty pages that share one stream of 1,050,000,
// and forty pages each drawing one form of 1 KB ten times (a letterhead: read whole within the bounds).
TEST(PdfTextEngine, AReadingEndsInThePageWhereItPassesItsBoundsOrIsStopped) {
  const auto& engine = pdf_text_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const auto corpus = velkor::testing::source_dir() / "fuzz/corpus/pdf_file";
  const std::string one_page = velkor::testing::read_file(corpus / "ops_100.pdf");
  const std::string shared = velkor::testing::read_file(corpus / "shared_stream.pdf");
  const std::string letterhead = velkor::testing::read_file(corpus / "form_every_page.pdf");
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
      {"a form on every page", letterhead, PdfTextBounds{}, PdfTextLayer::Stop::None, 40},
      {"a page past its draws", letterhead, PdfTextBounds{.page_draws = 9}, PdfTextLayer::Stop::PageDraws, 0},
      {"the document past its draws", letterhead, PdfTextBounds{.document_draws = 95}, PdfTextLayer::Stop::DocumentDraws, 9},
      // The page's own contents are 60 bytes: its form's kilobyte counts each of the ten times it is drawn.
      {"a page past its bytes by its form's uses", letterhead, PdfTextBounds{.page_content_bytes = 9000},
       PdfTextLayer::Stop::PageContent, 0},
      {"the document past its bytes by its forms' uses", letterhead, PdfTextBounds{.document_content_bytes = 95'000},
       PdfTextLayer::Stop::DocumentContent, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layer = (*engine)->from_bytes(c.pdf.data(), static_cast<int>(c.pdf.size()), c.bounds);
    ASSERT_EQ(layer.open, PdfTextLayer::Open::Ok);
    EXPECT_EQ(layer.stop, c.stop);
    EXPECT_EQ(layer.texts.size(), c.pages_read);
  }
}

// A page's contents name a form of 200 KB that shows "drawn", in each of the ways a content stream can;
// the form's bytes count toward the page's exactly when poppler draws it (so a page within its bounds is
// read as it was, and a form poppler draws cannot be hidden from the count).
TEST(PdfTextEngine, TheFormsAPageIsMeasuredByAreTheOnesPopplerDraws) {
  const auto& engine = pdf_text_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const auto corpus = velkor::testing::source_dir() / "fuzz/corpus/pdf_file";
  const struct {
    const char* name;
    bool drawn;
  } cases[] = {
      {"plainly", true},
      {"escaped", true},
      {"as_the_33rd_operand", true},
      {"as_the_34th_operand", false},
      {"in_a_string", false},
      {"in_an_array", false},
      {"in_a_comment", false},
      {"split_over_streams", false},
      {"after_an_inline_image", true},
      {"in_an_inline_image", false},
      {"in_an_inline_image_dictionary", false},
      {"after_an_image_without_its_dictionary", true},
      {"with_an_escape_cut_short", false},
      {"through_the_drawing_form", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = velkor::testing::read_file(corpus / (std::string("drawn_") + c.name + ".pdf"));
    const auto whole = (*engine)->from_bytes(pdf.data(), static_cast<int>(pdf.size()), PdfTextBounds{});
    ASSERT_EQ(whole.open, PdfTextLayer::Open::Ok);
    ASSERT_EQ(whole.stop, PdfTextLayer::Stop::None);
    ASSERT_EQ(whole.texts.size(), 1u);
    ASSERT_TRUE(whole.texts[0].has_value());
    EXPECT_EQ(whole.texts[0]->find("drawn") != std::string::npos, c.drawn) << *whole.texts[0];
    const auto bounded = (*engine)->from_bytes(pdf.data(), static_cast<int>(pdf.size()), PdfTextBounds{.page_content_bytes = 100'000});
    EXPECT_EQ(bounded.stop, c.drawn ? PdfTextLayer::Stop::PageContent : PdfTextLayer::Stop::None);
  }
}

}  // namespace
}  // namespace velkor::office
