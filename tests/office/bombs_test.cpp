// Small files that unfold into gigabytes, one per reader, each made here by a few lines: every one is
// refused, or answered within its bounds, by a reader whose memory the test measures in a child process (its
// peak beyond its start); the ordinary document of the same kind beside it is read whole.

#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "office/document_reader.hpp"
#include "office/office_bombs.hpp"
#include "office/spreadsheet.hpp"
#include "support/child_peak.hpp"
#include "support/temp_env.hpp"

namespace velkor::office {
namespace {

namespace fs = std::filesystem;
using velkor::testing::kMiB;

std::string read_any(const fs::path& path) {
  if (path.extension() == ".xlsx") {
    auto read = read_xlsx_to_markdown(path);
    return read ? "ok: " + *read : "refused: " + read.error().detail();
  }
  auto read = read_document(path, {});
  return read ? "ok: " + read->text : "refused: " + read.error().detail();
}

TEST(OfficeBombs, EachIsRefusedOrAnsweredWithinItsBoundsAndTheOrdinaryFileIsReadWhole) {
  velkor::testing::TempDir dir;
  const auto fixture = [](const char* name) { return velkor::testing::fixture(fs::path("office") / name); };
  const fs::path pdf_corpus = velkor::testing::source_dir() / "fuzz/corpus/pdf_file";
  const auto pdf = [&pdf_corpus](const char* name) { return [&pdf_corpus, name] { return pdf_corpus / name; }; };
  const std::string page_content = "第 1 页的内容解压后超过 33554432 字节，自此页起未读";
  struct Case {
    const char* name;
    std::function<fs::path()> file;
    std::string answer;  // the start of what the reader says
    std::string says;    // a part of it
    std::uint64_t peak;  // the most the reader may hold
  };
  const Case cases[] = {
      {"a row of 1,000 cells repeated a million times (.ods, 10 KB)",
       [&] {
         EXPECT_TRUE(velkor::testing::repeated_rows_ods(dir / "rows.ods"));
         return dir / "rows.ods";
       },
       "refused: ", "单元格文本超过 67108864 字节的读取上限", 192 * kMiB},
      {"3,000,000 shared strings (.xlsx)",
       [&] {
         EXPECT_TRUE(velkor::testing::many_shared_strings_xlsx(dir / "strings.xlsx"));
         return dir / "strings.xlsx";
       },
       "refused: ", "共享字符串超过 67108864 字节的读取上限", 256 * kMiB},
      {"60 slides each under the ratio's floor (.pptx)",
       [&] {
         EXPECT_TRUE(velkor::testing::many_slides_pptx(dir / "slides.pptx"));
         return dir / "slides.pptx";
       },
       "refused: ", "已读的部件共", 64 * kMiB},
      // Laid out, each pads a few cells to terabytes or gigabytes of spaces: measured before it is made.
      {"a table row of 20,000 cells above 20,000 rows of one (.docx, 2 KB)",
       [&] {
         EXPECT_TRUE(velkor::testing::padded_table_docx(dir / "table.docx"));
         return dir / "table.docx";
       },
       "refused: ", "表格按列对齐后超过 268435456 字节的读取上限", 64 * kMiB},
      {"a cell of 64 KiB above 8,192 rows of its column (.xlsx, 40 KB)",
       [&] {
         EXPECT_TRUE(velkor::testing::long_column_xlsx(dir / "column.xlsx"));
         return dir / "column.xlsx";
       },
       "refused: ", "读取工作表 'S' 失败: 工作表按列对齐后超过 268435456 字节的读取上限", 64 * kMiB},
      {"a cell of 64 KiB above 8,192 rows of its column (.ods, 40 KB)",
       [&] {
         EXPECT_TRUE(velkor::testing::long_column_ods(dir / "column.ods"));
         return dir / "column.ods";
       },
       "refused: ", "读取工作表 'R' 失败: 工作表按列对齐后超过 268435456 字节的读取上限", 64 * kMiB},
      // Each sheet within its own bound, the workbook's forty of them not.
      {"40 sheets each spanning 2,000 x 2,000 cells (.xlsx, 11 KB)",
       [&] {
         EXPECT_TRUE(velkor::testing::wide_sheets_xlsx(dir / "sheets.xlsx"));
         return dir / "sheets.xlsx";
       },
       "refused: ", "读取工作表 'S3' 失败: 各工作表的已用区域共超过 8388608 个单元格的读取上限", 448 * kMiB},
      // Read here (no shell): the window's bound on a page's drawing operators ends it in its first page.
      {"50 pages sharing one stream of 1,050,000 operators (.pdf, 34 KB)", pdf("shared_stream.pdf"), "ok: ", "第 1 页的绘制指令超过 1000000 条，自此页起未读", 64 * kMiB},
      // Operands before an operator are read with no check: the page's contents are measured first, and
      // what the page draws with them: each form as often as it is drawn, annotations and soft masks
      // included.
      {"one page of 17,000,000 operands and no operator (.pdf, 34 KB)", pdf("operands.pdf"), "ok: ", page_content, 64 * kMiB},
      {"one page drawing a form of 17,000,000 operands (.pdf, 34 KB)", pdf("form_operands.pdf"), "ok: ", page_content, 64 * kMiB},
      {"one form of 10 KB drawn 100,000 times (.pdf, 2 KB)", pdf("form_reused.pdf"), "ok: ", "第 1 页绘制表单与图像超过 50000 次，自此页起未读", 64 * kMiB},
      {"eight forms each drawing the next ten times (.pdf, 2 KB)", pdf("nested_forms.pdf"), "ok: ", page_content, 64 * kMiB},
      {"2,000 annotations sharing an appearance of 100,000 operands (.pdf, 240 KB)", pdf("annotations.pdf"), "ok: ", page_content, 64 * kMiB},
      {"a soft mask of 10 KB of operands set 100,000 times (.pdf, 2 KB)", pdf("soft_mask.pdf"), "ok: ", "第 1 页绘制表单与图像超过 50000 次，自此页起未读", 64 * kMiB},
      {"a soft mask whose group sets it twice (.pdf, 1 KB)", pdf("soft_mask_loop.pdf"), "ok: ", "第 1 页绘制表单与图像超过 50000 次，自此页起未读", 64 * kMiB},
      // Neither is drawn for its text: a Type 3 glyph's procedure, a tiling pattern's cells.
      {"a Type 3 glyph of 17,000,000 operands shown 10,000 times (.pdf, 34 KB)", pdf("type3_glyphs.pdf"), "ok: ", "aaaaaaaaaa", 64 * kMiB},
      {"a tiling pattern of 17,000,000 operands in 0.5-point cells (.pdf, 34 KB)", pdf("pattern.pdf"), "refused: ", "PDF 不含可提取文本", 64 * kMiB},
      {"an ordinary .ods", [&] { return fixture("book.ods"); }, "ok: ", "", 64 * kMiB},
      {"an ordinary .xlsx", [&] { return fixture("book.xlsx"); }, "ok: ", "", 64 * kMiB},
      {"an ordinary .pptx", [&] { return fixture("deck.pptx"); }, "ok: ", "", 64 * kMiB},
      {"an ordinary .pdf", [&] { return fixture("report.pdf"); }, "ok: ", "Closing words", 64 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.file();
    // Ended at its bound: a reader that would take gigabytes is stopped there.
    const auto cost = velkor::testing::cost_in_child([&] { return read_any(file); }, std::chrono::seconds(120), c.peak);
    std::printf("%-66s peak %5.1f MiB, %6lld ms\n", c.name, static_cast<double>(cost.peak_bytes) / (1 << 20),
                static_cast<long long>(cost.took.count()));
    ASSERT_TRUE(cost.finished) << "ended after " << cost.took.count() << " ms" << (cost.over_memory ? ", past its memory bound" : "");
    EXPECT_TRUE(cost.answer.starts_with(c.answer)) << cost.answer.substr(0, 400);
    EXPECT_NE(cost.answer.find(c.says), std::string::npos) << cost.answer.substr(0, 400);
    EXPECT_LE(cost.peak_bytes, c.peak) << cost.peak_bytes / kMiB << " MiB";
    if (c.answer == "ok: ") {
      // Whole: the reader's own answer, with nothing cut.
      EXPECT_EQ(cost.answer, read_any(file));
    }
  }
}

// The layout is measured before it is made, to the byte: a sheet that lays out at the bound is read whole,
// one byte less of bound refuses it (cells trimmed, one wider than its header, a wide character).
TEST(OfficeBombs, ASheetLaidOutAtTheBoundIsReadAndOneByteLessIsRefused) {
  velkor::testing::TempDir dir;
  const fs::path file = dir / "small.xlsx";
  ASSERT_TRUE(velkor::testing::workbook_xlsx(
      file, {"<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t> name </t></is></c><c r=\"B1\"><v>2</v></c></row>"
             "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>数量很多</t></is></c><c r=\"C2\"><v>3.5</v></c></row>"}));
  const auto whole = read_xlsx_to_markdown(file);
  ASSERT_TRUE(whole) << whole.error().detail();
  ASSERT_TRUE(whole->starts_with("## S\n\n")) << *whole;
  ReadLimits limits;
  limits.layout_bytes = whole->size() - 6;
  const auto at_bound = read_xlsx_to_markdown(file, limits);
  ASSERT_TRUE(at_bound) << at_bound.error().detail();
  EXPECT_EQ(*at_bound, *whole);
  limits.layout_bytes -= 1;
  const auto past = read_xlsx_to_markdown(file, limits);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail(), fmt::format("读取工作表 'S' 失败: 工作表按列对齐后超过 {} 字节的读取上限", limits.layout_bytes));
}

}  // namespace
}  // namespace velkor::office
