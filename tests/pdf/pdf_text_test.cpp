// Page count and text extraction: the order in which the three sources are tried, with fake sources in
// one table, the page limit, and the real poppler text layer on a Ghostscript file.

#include <gtest/gtest.h>

#include <map>

#include "pdf/pdf_text.hpp"
#include "pdf_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velkor::pdf {
namespace {

using namespace velkor::pdf::testing;
using velkor::testing::TempDir;
using Layer = std::vector<std::expected<std::string, std::string>>;
using Texts = std::expected<std::vector<std::string>, std::string>;

// Fake sources that record what was asked of them. Rendered "images" are the texts "img<n>", which the
// fake OCR reads as `ocr[n]`.
struct Fakes {
  // The optional decides whether the source exists; the expected inside decides whether it answers
  // or fails. The rows use designated initializers, which must follow the order of these fields.
  std::optional<Texts> page_text;       // none: no page extractor
  // False leaves out both the renderer and the OCR factory.
  bool renderer = true;
  bool render_fails = false;
  // Keyed by page number from 1; a page not listed reads as empty text.
  std::map<std::uint32_t, std::string> ocr;
  // Entry 0 is page 1. A list shorter than the requested count is filled up with blank pages.
  Layer layer;

  std::vector<std::uint32_t> rendered;  // what the renderer was asked for
  int layer_calls = 0;
  std::size_t layer_count = 0;

  // The closures hold a pointer to this object, so it must stay alive and in place while the
  // sources are in use. That is why the table is complete before any row calls this.
  TextSources sources() {
    TextSources s;
    if (page_text) s.page_text = [this](const std::string&, std::uint32_t) { return *page_text; };
    if (renderer) {
      s.render = [this](const std::string&, const std::vector<std::uint32_t>& pages)
          -> std::expected<std::vector<std::vector<std::uint8_t>>, std::string> {
        // Recorded before the failure branch, so a failing render still shows which pages were
        // requested.
        rendered = pages;
        if (render_fails) return std::unexpected(std::string("no renderer answered"));
        std::vector<std::vector<std::uint8_t>> images;
        for (const auto n : pages) {
          const std::string name = "img" + std::to_string(n);
          images.emplace_back(name.begin(), name.end());
        }
        return images;
      };
      s.make_ocr = [this]() -> std::expected<OcrReader, std::string> {
        return OcrReader([this](std::string_view image) -> std::expected<std::string, std::string> {
          // Skips the three letters of "img" to get the page number back: "img12" gives 12.
          const auto n = static_cast<std::uint32_t>(std::stoul(std::string(image.substr(3))));
          return ocr.contains(n) ? ocr[n] : std::string();
        });
      };
    }
    s.text_layer = [this](const std::filesystem::path&, std::size_t count) {
      ++layer_calls;
      layer_count = count;
      // Copies at most count entries. One entry and a count of 200 give that entry followed by 199
      // blanks.
      Layer out(layer.begin(), layer.begin() + static_cast<std::ptrdiff_t>(std::min(count, layer.size())));
      while (out.size() < count) out.emplace_back(std::string());
      return out;
    };
    return s;
  }
};

class PdfTextTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, since members are initialised in declaration order and this path is built
  // from it.
  std::filesystem::path three = dir / "three.pdf";
  void SetUp() override { make_ps2pdf(three, 3, "Ghost"); }
};

TEST_F(PdfTextTest, SourcesAreTriedBestFirst) {
  struct Row {
    const char* name;
    Fakes fakes;
    std::string text;
    std::size_t extracted;
    std::vector<std::uint32_t> rendered;
    int layer_calls;
  };
  const auto err = [](const char* e) { return std::unexpected(std::string(e)); };
  std::vector<Row> rows;
  // The text is trimmed, so " two " comes out as "two", and the later sources are never asked.
  rows.push_back({"the page's texts", {.page_text = Texts(std::vector<std::string>{"one", " two ", "three"})},
                  "--- Page 1 ---\none\n--- Page 2 ---\ntwo\n--- Page 3 ---\nthree\n", 3, {}, 0});
  // Only the blank page is rendered, and its section comes after the others instead of in page
  // order.
  rows.push_back({"a blank page of the page's texts read by OCR",
                  {.page_text = Texts(std::vector<std::string>{"one", " \n", "three"}), .ocr = {{2, " ocr two "}}},
                  "--- Page 1 ---\none\n--- Page 3 ---\nthree\n--- Page 2 (OCR) ---\nocr two\n", 3, {2}, 0});
  rows.push_back({"the page fails: the text layer",
                  {.page_text = Texts(std::unexpected(std::string("timed out"))), .layer = {"L1", "L2", "L3"}},
                  "--- Page 1 ---\nL1\n--- Page 2 ---\nL2\n--- Page 3 ---\nL3\n", 3, {}, 1});
  rows.push_back({"no page extractor: the text layer", {.layer = {"L1", "L2", "L3"}},
                  "--- Page 1 ---\nL1\n--- Page 2 ---\nL2\n--- Page 3 ---\nL3\n", 3, {}, 1});
  // The OCR map is empty, so all three pages are rendered in vain before the text layer is read.
  rows.push_back({"the page and OCR find nothing: the text layer",
                  {.page_text = Texts(std::vector<std::string>{"", "", ""}), .layer = {"L1", "L2", "L3"}},
                  "--- Page 1 ---\nL1\n--- Page 2 ---\nL2\n--- Page 3 ---\nL3\n", 3, {1, 2, 3}, 1});
  // Page 2 yields nothing and gets no section, yet the count is 3: it covers pages read, not pages
  // with text.
  rows.push_back({"a scan: OCR of the first pages", {.ocr = {{1, "s1"}, {3, "s3"}}, .layer = {"", " ", ""}},
                  "--- Page 1 (OCR) ---\ns1\n--- Page 3 (OCR) ---\ns3\n", 3, {1, 2, 3}, 1});
  // Some text in the layer is enough to rule out OCR, and the blank page keeps its heading.
  rows.push_back({"one blank page among text: no OCR", {.ocr = {{2, "never"}}, .layer = {"L1", "", "L3"}},
                  "--- Page 1 ---\nL1\n--- Page 2 ---\n\n--- Page 3 ---\nL3\n", 3, {}, 1});
  // The error is shown in the page's place and lowers the count to 2, while the blank page 3 still
  // counts.
  rows.push_back({"a page the layer cannot read", {.layer = {"L1", err("bad page"), ""}},
                  "--- Page 1 ---\nL1\n--- Page 2 ---\n[提取失败: bad page]\n--- Page 3 ---\n\n", 2, {}, 1});
  rows.push_back({"a scan without a renderer", {.renderer = false, .layer = {"", "", ""}},
                  "--- Page 1 ---\n\n--- Page 2 ---\n\n--- Page 3 ---\n\n", 3, {}, 1});
  // A failed render is not an error for the caller: the blank layer is returned, just as without a
  // renderer, but the request was made.
  rows.push_back({"a scan whose render fails", {.render_fails = true, .layer = {"", "", ""}},
                  "--- Page 1 ---\n\n--- Page 2 ---\n\n--- Page 3 ---\n\n", 3, {1, 2, 3}, 1});

  // By reference, because the closures write into this row's fakes and the checks below read them.
  for (auto& row : rows) {
    auto result = as_json(pdf_extract_text(three.string(), std::nullopt, row.fakes.sources()));
    ASSERT_TRUE(result) << row.name << ": " << result.error();
    EXPECT_EQ((*result)["text"], row.text) << row.name;
    EXPECT_EQ((*result)["extracted_pages"], row.extracted) << row.name;
    EXPECT_EQ((*result)["pages"], 3) << row.name;
    EXPECT_EQ((*result)["truncated"], false) << row.name;
    EXPECT_EQ(row.fakes.rendered, row.rendered) << row.name;
    EXPECT_EQ(row.fakes.layer_calls, row.layer_calls) << row.name;
  }
}

TEST_F(PdfTextTest, PageLimitAndOcrCap) {
  const auto many = dir / "many.pdf";
  make_ps2pdf(many, 250, "Many", 200, 100);
  struct Row {
    std::optional<std::uint32_t> max;
    std::size_t layer_count;
    bool truncated;
  };
  // No limit means 200 of the 250 pages, 0 is raised to 1, and 1000 is lowered to the 250 that
  // exist. Leaving out the renderer keeps OCR away from the mostly blank layer.
  for (const Row row : {Row{std::nullopt, 200, true}, Row{0, 1, true}, Row{1000, 250, false}}) {
    Fakes fakes{.renderer = false, .layer = {"text"}};
    auto result = as_json(pdf_extract_text(many.string(), row.max, fakes.sources()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["pages"], 250);
    EXPECT_EQ(fakes.layer_count, row.layer_count);
    EXPECT_EQ((*result)["truncated"], row.truncated);
  }
  // A scan read with a limit of 3 still has its first 50 pages rendered.
  Fakes scan{.ocr = {{50, "fifty"}}, .layer = {}};
  // The limit of 3 does not restrict OCR, which has its own cap. Only page 50 has text, so finding
  // it shows that the cap's last page is included; the other 49 count as extracted without a
  // section.
  auto result = as_json(pdf_extract_text(many.string(), 3, scan.sources()));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(scan.rendered.size(), kOcrPageCap);
  EXPECT_EQ(scan.rendered.front(), 1u);
  EXPECT_EQ(scan.rendered.back(), 50u);
  EXPECT_EQ((*result)["extracted_pages"], 50);
  EXPECT_EQ((*result)["text"], "--- Page 50 (OCR) ---\nfifty\n");
}

TEST_F(PdfTextTest, TheRealTextLayerAndPageCount) {
  auto count = as_json(pdf_page_count(three.string()));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, (Json{{"path", three.string()}, {"pages", 3}}));

  // Empty sources leave nothing but the built-in text layer. Two of three pages are read, hence
  // truncated.
  auto result = as_json(pdf_extract_text(three.string(), 2, TextSources{}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["text"], "--- Page 1 ---\nGhost 1\n--- Page 2 ---\nGhost 2\n");
  EXPECT_EQ((*result)["extracted_pages"], 2);
  EXPECT_EQ((*result)["truncated"], true);

  // An existing file that is no PDF gives the same load error from both functions, while a missing
  // file gets its own message with the path.
  const auto junk = dir.write("junk.pdf", "plain text");
  EXPECT_TRUE(pdf_page_count(junk.string()).error().starts_with("加载 PDF 失败："));
  EXPECT_TRUE(pdf_extract_text(junk.string(), std::nullopt, {}).error().starts_with("加载 PDF 失败："));
  EXPECT_EQ(pdf_page_count((dir / "gone.pdf").string()).error(), "PDF 文件不存在：" + (dir / "gone.pdf").string());
}

}  // namespace
}  // namespace velkor::pdf
