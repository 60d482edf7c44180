#include "office/spreadsheet.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "office/zip_archive.hpp"
#include "support/temp_env.hpp"

namespace velkor::office {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

std::string member(const fs::path& path, const std::string& name) {
  auto archive = ZipArchive::open(path);
  EXPECT_TRUE(archive) << (archive ? "" : archive.error());
  if (!archive) return {};
  auto text = archive->read_bytes(name);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text.value_or("");
}

Workbook load(const fs::path& path) {
  auto book = load_xlsx(path);
  EXPECT_TRUE(book) << (book ? "" : book.error().message);
  return book.value_or(Workbook{});
}

// The `<c ...>` element of one cell in the sheet XML.
std::string cell_xml(const std::string& sheet_xml, const std::string& ref) {
  const std::size_t at = sheet_xml.find("<c r=\"" + ref + "\"");
  if (at == std::string::npos) return {};
  const std::size_t end = sheet_xml.find("</c>", at);
  return sheet_xml.substr(at, end == std::string::npos ? std::string::npos : end + 4 - at);
}

std::size_t temp_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().starts_with(".velkor-tmp");
  return n;
}

TEST(SheetText, NumbersWidthsAndCsvQuoting) {
  struct Number {
    double value;
    const char* text;
  };
  for (const Number& n : {Number{12.0, "12"}, Number{0.1, "0.1"}, Number{45292.5, "45292.5"}, Number{-7, "-7"},
                          Number{1e21, "1000000000000000000000"}, Number{1.5e-7, "0.00000015"}}) {
    EXPECT_EQ(format_number(n.value), n.text);
  }
  EXPECT_EQ(display_width("数量"), 4u);
  EXPECT_EQ(display_width("é"), 2u);
  EXPECT_EQ(pad("ab", 4), "ab  ");
  EXPECT_EQ(pad("数量", 4), "数量");
  EXPECT_EQ(cell_escape("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(cell_escape("a, b"), "\"a, b\"");
  EXPECT_EQ(cell_escape("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(cell_escape("plain\r"), "plain\r");
  EXPECT_EQ(sheet_table({{"数量", "x"}, {"1"}, {}}), "| 数量 | x |\n|----|-|\n| 1    |\n|\n");
  EXPECT_EQ(sheet_table({{"", "a"}}), "|  | a |\n||-|\n");
}

TEST(WriteTextToXlsx, DelimitedAndMarkdownTextBecomeCells) {
  struct Case {
    std::string name;
    std::string text;
    Rows rows;
  };
  const Case cases[] = {
      {"comma", "Name,Qty\npen,12\nink,3.5\n", {{"Name", "Qty"}, {"pen", "12"}, {"ink", "3.5"}}},
      {"tab", "a\tb\n1\t2", {{"a", "b"}, {"1", "2"}}},
      {"markdown", "| Name | Qty |\n|---|---|\n| pen | 12 |", {{"Name", "Qty"}, {"", ""}, {"pen", "12"}}},
      {"markdown without separator", "| a | b |\n| c | d |", {{"a", "b"}, {"c", "d"}}},
      {"spaced separator is cells", "| a |\n| --- |", {{"a"}, {"---"}}},
      {"quotes are stripped, not parsed", "h1,h2\n\"a, b\"", {{"h1", "h2"}, {"a", "b"}}},
      {"no delimiter", "  hello world  \n\nsecond", {{"hello world"}, {""}, {"second"}}},
      {"numbers from the second row", "007\n007\n1e3\n+5\ninf", {{"007"}, {"7"}, {"1000"}, {"5"}, {"inf"}}},
      {"crlf", "x,y\r\n1,2\r\n", {{"x", "y"}, {"1", "2"}}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir / "out.xlsx";
    ASSERT_TRUE(write_text_to_xlsx(path, c.text, "Sheet1")) << c.name;
    const Workbook book = load(path);
    ASSERT_EQ(book.size(), 1u) << c.name;
    EXPECT_EQ(book[0].name, "Sheet1");
    EXPECT_EQ(book[0].rows, c.rows) << c.name;
  }
  EXPECT_EQ(temp_files_in(dir.path()), 0u);
}

TEST(WriteTextToXlsx, FirstRowIsBoldTextLaterNumbersAreNumbers) {
  testing::TempDir dir;
  const fs::path path = dir / "t.xlsx";
  ASSERT_TRUE(write_text_to_xlsx(path, "2024,Name\n2024,pen", "Data"));
  const std::string sheet = member(path, "xl/worksheets/sheet1.xml");
  EXPECT_NE(cell_xml(sheet, "A1").find("t=\"s\""), std::string::npos) << cell_xml(sheet, "A1");
  EXPECT_NE(cell_xml(sheet, "A1").find(" s=\""), std::string::npos) << "header cells carry the bold format";
  EXPECT_EQ(cell_xml(sheet, "A2"), "<c r=\"A2\"><v>2024</v></c>");
  EXPECT_NE(member(path, "xl/styles.xml").find("<b/>"), std::string::npos);
  EXPECT_EQ(load(path)[0].name, "Data");

  ASSERT_TRUE(write_text_to_xlsx(dir / "empty.xlsx", "", "Sheet1"));
  const Workbook empty = load(dir / "empty.xlsx");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].rows.empty());
}

TEST(WriteTextToXlsx, FailedWriteLeavesTheOldFileAndItsMode) {
  testing::TempDir dir;
  const fs::path path = dir / "keep.xlsx";
  ASSERT_TRUE(write_text_to_xlsx(path, "a,b\n1,2", "Sheet1"));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string before = testing::read_file(path);

  auto bad_name = write_text_to_xlsx(path, "x", "bad/name");
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().detail().starts_with("设置 sheet 名失败: ")) << bad_name.error().detail();
  auto too_long = write_text_to_xlsx(path, "h\n" + std::string(40000, 'x'), "Sheet1");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().detail().starts_with("写入文本失败: ")) << too_long.error().detail();
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(temp_files_in(dir.path()), 0u);

  ASSERT_TRUE(write_text_to_xlsx(path, "c,d", "Sheet1"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640)) << "a replaced file keeps its mode";
  EXPECT_EQ(load(path)[0].rows, (Rows{{"c", "d"}}));
}

TEST(XlsxToCsvText, EverySheetAsCsvWithABlankLineBetween) {
  auto csv = xlsx_to_csv_text(testing::fixture("office/book.xlsx"));
  ASSERT_TRUE(csv) << csv.error().detail();
  EXPECT_EQ(*csv, "Item,数量,Note\npen,12,\"blue, fine\"\nink,,1\npaper,3.5,45292\n\nbase,double\n21,42\n0.1,-7\n");
}

TEST(SheetXml, CraftedSheetsAreRefusedNotAllocated) {
  // A used range reaching the largest row index, whose row count does not even fit 64 bits minus one.
  auto far = parse_xlsx_sheet("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                              "<row r=\"18446744073709551615\"><c><v>2</v></c></row></sheetData></worksheet>",
                              {});
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().starts_with("已用区域 18446744073709551615 行 × 1 列")) << far.error();

  // Markup nested far deeper than any document does is left out rather than recursed into.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<text:span>";
  deep += "x";
  for (int i = 0; i < 100000; ++i) deep += "</text:span>";
  auto book = parse_ods_content(
      "<d xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body><office:spreadsheet><table:table "
      "table:name=\"S\"><table:table-row><table:table-cell><text:p>a " +
      deep + "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></d>");
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_EQ((*book)[0].rows, (Rows{{"a "}}));
}

class EditXlsx : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "book.xlsx";
    fs::copy_file(testing::fixture("office/book.xlsx"), path_);
  }
  Rows sheet(std::size_t index) {
    const Workbook book = load(path_);
    return index < book.size() ? book[index].rows : Rows{};
  }
  testing::TempDir dir_;
  fs::path path_;
};

TEST_F(EditXlsx, ReplacesInTheMatchingCellAndKeepsEverythingElse) {
  const std::string styles = member(path_, "xl/styles.xml");
  const std::string calc_sheet = member(path_, "xl/worksheets/sheet3.xml");

  auto edit = edit_xlsx(path_, "pen", "pencil", false);
  ASSERT_TRUE(edit) << edit.error().detail();
  EXPECT_EQ(edit->cells, 1u);
  EXPECT_EQ(edit->where, std::vector<std::string>{"Stock!A2"});

  const Workbook book = load(path_);
  ASSERT_EQ(book.size(), 3u) << "all sheets stay, in their order and names";
  EXPECT_EQ(book[0].name, "Stock");
  EXPECT_EQ(book[1].name, "Empty");
  EXPECT_EQ(book[0].rows[1], (std::vector<std::string>{"pencil", "12", "blue, fine"}));
  EXPECT_EQ(book[0].rows[3][2], "45292") << "the date stays a date serial with its format";
  EXPECT_EQ(member(path_, "xl/styles.xml"), styles);
  EXPECT_EQ(member(path_, "xl/worksheets/sheet3.xml"), calc_sheet) << "untouched sheets are copied byte for byte";
  EXPECT_NE(calc_sheet.find("<f"), std::string::npos) << "the formula is still there";
  EXPECT_NE(cell_xml(member(path_, "xl/worksheets/sheet1.xml"), "C4").find("s=\"3\""), std::string::npos);
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);

  // The rewritten package is a consistent zip.
  int code = 0;
  zip_t* za = zip_open(path_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(za, nullptr) << code;
  zip_discard(za);
}

TEST_F(EditXlsx, NoMatchIsAFailureAndTheFileIsUntouched) {
  const std::string before = testing::read_file(path_);
  for (const char* find : {"zzz", "pen,12", "42"}) {  // nothing, across cells, only in a formula cell
    auto edit = edit_xlsx(path_, find, "x", true);
    ASSERT_FALSE(edit) << find;
    EXPECT_TRUE(edit.error().detail().starts_with(std::string("未找到「") + find + "」")) << edit.error().detail();
    EXPECT_EQ(testing::read_file(path_), before) << find;
  }
  EXPECT_FALSE(edit_xlsx(path_, "", "x", true));
}

TEST_F(EditXlsx, FirstOrEveryOccurrenceAcrossSheets) {
  auto first = edit_xlsx(path_, "e", "E", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->where, std::vector<std::string>{"Stock!A1"});
  EXPECT_EQ(sheet(0)[0][0], "ItEm");

  auto all = edit_xlsx(path_, "e", "E", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->where, (std::vector<std::string>{"Stock!C1", "Stock!A2", "Stock!C2", "Stock!A4", "Calc!A1", "Calc!B1"}));
  EXPECT_EQ(sheet(0)[1], (std::vector<std::string>{"pEn", "12", "bluE, finE"}));
  EXPECT_EQ(sheet(2)[0], (std::vector<std::string>{"basE", "doublE"}));
}

TEST_F(EditXlsx, NumberCellsStayNumbersOrBecomeText) {
  ASSERT_TRUE(edit_xlsx(path_, "3.5", "4.25", false));
  const std::string sheet1 = member(path_, "xl/worksheets/sheet1.xml");
  EXPECT_NE(cell_xml(sheet1, "B4").find("<v>4.25</v>"), std::string::npos) << cell_xml(sheet1, "B4");
  EXPECT_NE(member(path_, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos)
      << "formulas reading the cell are recalculated on open";

  ASSERT_TRUE(edit_xlsx(path_, "12", "12 pcs", false));
  EXPECT_NE(cell_xml(member(path_, "xl/worksheets/sheet1.xml"), "B2").find("t=\"inlineStr\""), std::string::npos);
  EXPECT_EQ(sheet(0)[1][1], "12 pcs");
  EXPECT_EQ(sheet(0)[3][1], "4.25");
}

TEST_F(EditXlsx, SharedTextChangesOnlyInTheEditedCell) {
  ASSERT_TRUE(write_text_to_xlsx(path_, "h\nsame\nsame", "Sheet1"));
  auto edit = edit_xlsx(path_, "same", "other", false);
  ASSERT_TRUE(edit);
  EXPECT_EQ(sheet(0), (Rows{{"h"}, {"other"}, {"same"}}));
}

TEST(XlsReader, AStreamSizeBeyondTheFileIsRefusedBeforeTheLibraryAllocatesIt) {
  // A real workbook whose directory then claims a root stream (the mini stream) of about 4 GB: FreeXL
  // would ask for that much memory on open.
  const std::string original = [] {
    std::ifstream in(testing::fixture(fs::path("office") / "book.xls"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  ASSERT_GT(original.size(), 1024u);
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(original[at + i]);
    return v;
  };
  const std::size_t sector = std::size_t{1} << (u32(0x1E) & 0xFFFF);
  const std::size_t root_size = 512 + u32(0x30) * sector + 120;  // the first directory entry is the root
  testing::TempDir dir;
  const fs::path whole = dir.write("whole.xls", original);
  EXPECT_TRUE(load_xls(whole).has_value());

  std::string claimed = original;
  const std::uint32_t huge = 0xF5FFF180;
  for (int i = 0; i < 4; ++i) claimed[root_size + i] = static_cast<char>(huge >> (8 * i) & 0xFF);
  const auto refused = load_xls(dir.write("claimed.xls", claimed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "文件损坏或格式不受支持（目录声称 4127191424 字节的数据流，文件只有 " +
                                         std::to_string(original.size()) + " 字节）");
}

}  // namespace
}  // namespace velkor::office
