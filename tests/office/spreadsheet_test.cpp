/*
 * Checks how spreadsheets are written, read and edited by comparing the cell text that comes back,
 * and the raw package parts where the stored form matters. Written and edited .xlsx files are
 * loaded again from disk, so a result covers both the writer and the reader. Old .xls files are
 * read through a child program whose answer is parsed in this process, so that parser is also fed
 * answers built by hand, and the child is made to fail on purpose. Files that change live in
 * temporary directories, and several tests edit one file repeatedly, so their later expectations
 * depend on the earlier steps.
 */
#include "office/spreadsheet.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "office/readers.hpp"
#include "office/xls_answer.hpp"
#include "office/zip_archive.hpp"
#include "support/temp_env.hpp"

namespace velkor::office {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Failures are recorded with EXPECT because gtest's ASSERT can only return from a void function.
// The caller then goes on with an empty string, so a missing part usually shows up as a second
// failure in its own comparison.
std::string member(const fs::path& path, const std::string& name) {
  auto archive = ZipArchive::open(path);
  EXPECT_TRUE(archive) << (archive ? "" : archive.error());
  if (!archive) return {};
  auto text = archive->read_bytes(name);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text.value_or("");
}

// A file that cannot be read records a failure and gives a workbook without sheets.
Workbook load(const fs::path& path) {
  auto book = load_xlsx(path);
  EXPECT_TRUE(book) << (book ? "" : book.error().message);
  return book.value_or(Workbook{});
}

// The `<c ...>` element of one cell in the sheet XML.
std::string cell_xml(const std::string& sheet_xml, const std::string& ref) {
  // The closing quote belongs to the search text, so A1 does not match A10.
  const std::size_t at = sheet_xml.find("<c r=\"" + ref + "\"");
  if (at == std::string::npos) return {};
  // This expects a cell with a closing tag of its own; after a self-closing cell the slice would
  // run to the end of the next one.
  const std::size_t end = sheet_xml.find("</c>", at);
  return sheet_xml.substr(at, end == std::string::npos ? std::string::npos : end + 4 - at);
}

// Counts the leftovers of a write directly in this directory. Each comparison adds 0 or 1, and
// callers expect 0 after successful and failed writes alike.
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
  // Numbers are written out in plain decimal digits however large or small they are, so neither
  // 1e21 nor 1.5e-7 shows an exponent.
  for (const Number& n : {Number{12.0, "12"}, Number{0.1, "0.1"}, Number{45292.5, "45292.5"}, Number{-7, "-7"},
                          Number{1e21, "1000000000000000000000"}, Number{1.5e-7, "0.00000015"}}) {
    EXPECT_EQ(format_number(n.value), n.text);
  }
  // Each of the two characters takes two columns, giving 4, which is why padding to 4 below adds
  // no blanks. The accented letter is counted as two as well.
  EXPECT_EQ(display_width("数量"), 4u);
  EXPECT_EQ(display_width("é"), 2u);
  EXPECT_EQ(pad("ab", 4), "ab  ");
  EXPECT_EQ(pad("数量", 4), "数量");
  // A comma, a quote or a newline makes a cell quoted, and quotes inside it are doubled. A
  // carriage return alone does not.
  EXPECT_EQ(cell_escape("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(cell_escape("a, b"), "\"a, b\"");
  EXPECT_EQ(cell_escape("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(cell_escape("plain\r"), "plain\r");
  // The first column is as wide as its widest cell, 4, so "1" gets three blanks of padding. The
  // dashes match the width without the blanks around a cell, and a short row ends after its own
  // cells, down to a single bar for an empty one.
  EXPECT_EQ(sheet_table({{"数量", "x"}, {"1"}, {}}), "| 数量 | x |\n|----|-|\n| 1    |\n|\n");
  // A column whose cells are all empty has width 0 and so no dashes at all.
  EXPECT_EQ(sheet_table({{"", "a"}}), "|  | a |\n||-|\n");
}

TEST(WriteTextToXlsx, DelimitedAndMarkdownTextBecomeCells) {
  struct Case {
    std::string name;
    std::string text;
    Rows rows;
  };
  // A separator line without blanks keeps its place as a row of empty cells, so later rows do not
  // move up. The comma inside quotes still splits: "a, b" becomes two pieces, each trimmed and
  // freed of its quote. In the first row 007 stays text, while further down it is stored as a
  // number and reads back as 7; inf is not taken for a number.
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
    // The cases share one path, so from the second on each write replaces an existing workbook.
    const fs::path path = dir / "out.xlsx";
    ASSERT_TRUE(write_text_to_xlsx(path, c.text, "Sheet1")) << c.name;
    const Workbook book = load(path);
    // The sheet count is asserted first because the next lines index the first sheet.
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
  // The year in the first row is stored as a shared string although it looks like a number; the
  // same text in row 2 is a number below.
  EXPECT_NE(cell_xml(sheet, "A1").find("t=\"s\""), std::string::npos) << cell_xml(sheet, "A1");
  EXPECT_NE(cell_xml(sheet, "A1").find(" s=\""), std::string::npos) << "header cells carry the bold format";
  // Comparing the whole element also shows that the cell has neither a type nor a style.
  EXPECT_EQ(cell_xml(sheet, "A2"), "<c r=\"A2\"><v>2024</v></c>");
  EXPECT_NE(member(path, "xl/styles.xml").find("<b/>"), std::string::npos);
  EXPECT_EQ(load(path)[0].name, "Data");

  // Empty text still makes a valid workbook, with one sheet that has no rows.
  ASSERT_TRUE(write_text_to_xlsx(dir / "empty.xlsx", "", "Sheet1"));
  const Workbook empty = load(dir / "empty.xlsx");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].rows.empty());
}

TEST(WriteTextToXlsx, FailedWriteLeavesTheOldFileAndItsMode) {
  testing::TempDir dir;
  const fs::path path = dir / "keep.xlsx";
  ASSERT_TRUE(write_text_to_xlsx(path, "a,b\n1,2", "Sheet1"));
  // A mode set by hand shows later whether the replacement took over the old file's mode or got
  // that of a newly created one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string before = testing::read_file(path);

  // A slash is not allowed in a sheet name, so this write fails before it has any cell to store.
  auto bad_name = write_text_to_xlsx(path, "x", "bad/name");
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().detail().starts_with("设置 sheet 名失败: ")) << bad_name.error().detail();
  // Excel's limit is 32,767 characters in a cell, so 40,000 fail while the cells are being
  // written. The file is compared only after both failures, and must hold its old bytes through
  // each of them.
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
  // The workbook's middle sheet is empty and adds neither a row nor a second blank line. The date
  // in Note appears as its serial number 45292, and the formula cell as its value 42.
  EXPECT_EQ(*csv, "Item,数量,Note\npen,12,\"blue, fine\"\nink,,1\npaper,3.5,45292\n\nbase,double\n21,42\n0.1,-7\n");
}

TEST(SheetXml, CraftedSheetsAreRefusedNotAllocated) {
  // A used range reaching the largest row index, whose row count does not even fit 64 bits minus one.
  auto far = parse_xlsx_sheet("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                              "<row r=\"18446744073709551615\"><c><v>2</v></c></row></sheetData></worksheet>",
                              {});
  ASSERT_FALSE(far);
  // The second cell has no reference and falls into column 1, hence one column. The message must
  // come from the range alone, since that many rows could never be allocated.
  EXPECT_TRUE(far.error().starts_with("已用区域 18446744073709551615 行 × 1 列")) << far.error();

  // Markup nested far deeper than any document does is left out rather than recursed into.
  std::string deep;
  // The tags are balanced, so depth is the only thing that sets this text apart from ordinary
  // markup.
  for (int i = 0; i < 100000; ++i) deep += "<text:span>";
  deep += "x";
  for (int i = 0; i < 100000; ++i) deep += "</text:span>";
  auto book = parse_ods_content(
      "<d xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"><office:body><office:spreadsheet><table:table "
      "table:name=\"S\"><table:table-row><table:table-cell><text:p>a " +
      deep + "</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></d>");
  ASSERT_TRUE(book) << book.error().message;
  // The text before the deep markup is kept, including its trailing blank; only the x inside is
  // lost.
  EXPECT_EQ((*book)[0].rows, (Rows{{"a "}}));
}

// Each kind of stored value as its cell text; the used range starts at the first non-empty cell (C2).
TEST(SheetXml, EveryStoredValueKindGivesItsCellText) {
  struct Case {
    const char* cell;  // the <c> element at C3
    const char* text;
  };
  // A formula cell gives its stored result and not the formula, an inline string joins its runs,
  // and the code for data still being fetched is shown as #DATA!. The last cell has a style but no
  // value, so it counts as empty.
  const Case cases[] = {
      {"<c r=\"C3\"><v>-42</v></c>", "-42"},
      {"<c r=\"C3\"><v>1.2E+3</v></c>", "1200"},
      {"<c r=\"C3\" s=\"1\"><v>45292.5</v></c>", "45292.5"},  // a date: its serial day number
      {"<c r=\"C3\" t=\"s\"><v>1</v></c>", "数量"},
      {"<c r=\"C3\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>", "inline"},
      {"<c r=\"C3\" t=\"b\"><v>1</v></c>", "true"},
      {"<c r=\"C3\" t=\"b\"><v>0</v></c>", "false"},
      {"<c r=\"C3\" t=\"e\"><v>#DIV/0!</v></c>", "#DIV/0!"},
      {"<c r=\"C3\" t=\"e\"><v>#N/A</v></c>", "#N/A"},
      {"<c r=\"C3\" t=\"e\"><v>#GETTING_DATA</v></c>", "#DATA!"},
      {"<c r=\"C3\" t=\"str\"><f>A1&amp;B1</f><v>ab</v></c>", "ab"},
      {"<c r=\"C3\" t=\"d\"><v>2024-01-01T12:00:00</v></c>", "2024-01-01T12:00:00"},
      {"<c r=\"C3\" s=\"1\"/>", ""},
  };
  // Index 0 is the text of C2 in every case, and index 1 that of the shared string case.
  const std::vector<std::string> shared = {"x", "数量"};
  for (const Case& c : cases) {
    auto rows = parse_xlsx_sheet(std::string("<worksheet><sheetData><row r=\"2\"><c r=\"C2\" t=\"s\"><v>0</v></c></row>"
                                             "<row r=\"3\">") + c.cell + "</row></sheetData></worksheet>",
                                 shared);
    ASSERT_TRUE(rows) << c.cell << ": " << rows.error();
    // An empty C3 does not extend the used range, which then ends at C2 and has one row instead of
    // two. Columns A and B never appear, as the range starts at C.
    const Rows expected = std::string_view(c.text).empty() ? Rows{{"x"}} : Rows{{"x"}, {c.text}};
    EXPECT_EQ(*rows, expected) << c.cell;
  }
}

// Gives each test its own copy of the three-sheet workbook, since edits rewrite the file in place
// and the fixture must stay as it is.
class EditXlsx : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "book.xlsx";
    fs::copy_file(testing::fixture("office/book.xlsx"), path_);
  }
  // Loads the file anew on each call, so it shows what the last edit left on disk. An index past
  // the last sheet gives no rows, which fails the comparison instead of reading out of bounds.
  Rows sheet(std::size_t index) {
    const Workbook book = load(path_);
    return index < book.size() ? book[index].rows : Rows{};
  }
  testing::TempDir dir_;
  fs::path path_;
};

TEST_F(EditXlsx, ReplacesInTheMatchingCellAndKeepsEverythingElse) {
  // Both parts are taken before the edit, to be compared byte for byte afterwards.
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
  // The neighbours in the edited row are checked too: 12 is still there, and the text with a comma
  // is still one cell.
  EXPECT_EQ(book[0].rows[1], (std::vector<std::string>{"pencil", "12", "blue, fine"}));
  EXPECT_EQ(book[0].rows[3][2], "45292") << "the date stays a date serial with its format";
  EXPECT_EQ(member(path_, "xl/styles.xml"), styles);
  EXPECT_EQ(member(path_, "xl/worksheets/sheet3.xml"), calc_sheet) << "untouched sheets are copied byte for byte";
  EXPECT_NE(calc_sheet.find("<f"), std::string::npos) << "the formula is still there";
  // The style number is what makes 45292 a date, so losing it would turn the cell into a plain
  // number.
  EXPECT_NE(cell_xml(member(path_, "xl/worksheets/sheet1.xml"), "C4").find("s=\"3\""), std::string::npos);
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);

  // The rewritten package is a consistent zip.
  int code = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks and refuse the archive if they
  // fail, which an ordinary open might let pass. The handle is discarded because nothing is to be
  // written.
  zip_t* za = zip_open(path_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(za, nullptr) << code;
  zip_discard(za);
}

TEST_F(EditXlsx, NoMatchIsAFailureAndTheFileIsUntouched) {
  const std::string before = testing::read_file(path_);
  // Replacing everywhere is asked for, so no cell is skipped because an earlier one matched. The
  // text "pen,12" exists only in the CSV form, and 42 only as a formula's result, which an edit
  // does not touch.
  for (const char* find : {"zzz", "pen,12", "42"}) {  // nothing, across cells, only in a formula cell
    auto edit = edit_xlsx(path_, find, "x", true);
    ASSERT_FALSE(edit) << find;
    EXPECT_TRUE(edit.error().detail().starts_with(std::string("未找到「") + find + "」")) << edit.error().detail();
    EXPECT_EQ(testing::read_file(path_), before) << find;
  }
  // Empty search text is refused, as it would match at every position.
  EXPECT_FALSE(edit_xlsx(path_, "", "x", true));
}

TEST_F(EditXlsx, FirstOrEveryOccurrenceAcrossSheets) {
  // Without the flag for every occurrence the edit stops at the first matching cell, although many
  // others contain an e.
  auto first = edit_xlsx(path_, "e", "E", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->where, std::vector<std::string>{"Stock!A1"});
  EXPECT_EQ(sheet(0)[0][0], "ItEm");

  // This works on the file the first edit left: Stock!A1 is now "ItEm" and has no small e, so it
  // is missing from the list. Cells are reported sheet by sheet, and row by row within a sheet.
  auto all = edit_xlsx(path_, "e", "E", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->where, (std::vector<std::string>{"Stock!C1", "Stock!A2", "Stock!C2", "Stock!A4", "Calc!A1", "Calc!B1"}));
  // Both letters in "blue, fine" change, so every occurrence inside a cell is replaced, not just
  // its first.
  EXPECT_EQ(sheet(0)[1], (std::vector<std::string>{"pEn", "12", "bluE, finE"}));
  EXPECT_EQ(sheet(2)[0], (std::vector<std::string>{"basE", "doublE"}));
}

TEST_F(EditXlsx, NumberCellsStayNumbersOrBecomeText) {
  // The new text still reads as a number, so the cell keeps a plain value and formulas can go on
  // calculating with it.
  ASSERT_TRUE(edit_xlsx(path_, "3.5", "4.25", false));
  const std::string sheet1 = member(path_, "xl/worksheets/sheet1.xml");
  EXPECT_NE(cell_xml(sheet1, "B4").find("<v>4.25</v>"), std::string::npos) << cell_xml(sheet1, "B4");
  EXPECT_NE(member(path_, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos)
      << "formulas reading the cell are recalculated on open";

  // "12 pcs" is no number, so the cell has to change its type. The text is placed in the cell
  // itself, which leaves the shared strings alone.
  ASSERT_TRUE(edit_xlsx(path_, "12", "12 pcs", false));
  EXPECT_NE(cell_xml(member(path_, "xl/worksheets/sheet1.xml"), "B2").find("t=\"inlineStr\""), std::string::npos);
  EXPECT_EQ(sheet(0)[1][1], "12 pcs");
  // The earlier edit is still there, so the second one built on the rewritten file and did not
  // bring back old values.
  EXPECT_EQ(sheet(0)[3][1], "4.25");
}

TEST_F(EditXlsx, SharedTextChangesOnlyInTheEditedCell) {
  // Replaces the copied fixture with a sheet in which two cells hold equal text, which a workbook
  // can store as one shared string. Changing that entry would alter A3 along with A2.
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
  // The offsets below lie in the 512-byte header and a later sector, so a truncated fixture has to
  // stop the test here.
  ASSERT_GT(original.size(), 1024u);
  // Reads a little-endian number by starting at its highest byte: 00 02 00 00 gives 512.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(original[at + i]);
    return v;
  };
  // The sector size is stored as a power of two in 16 bits, so the upper half of what was read is
  // masked off; 9 gives 512 bytes.
  const std::size_t sector = std::size_t{1} << (u32(0x1E) & 0xFFFF);
  // Sectors are counted after the 512-byte header, and an entry keeps its stream size at offset
  // 120. With 512-byte sectors and the directory in sector 1, this is 512 + 512 + 120 = 1144.
  const std::size_t root_size = 512 + u32(0x30) * sector + 120;  // the first directory entry is the root
  testing::TempDir dir;
  const fs::path whole = dir.write("whole.xls", original);
  // The unchanged copy has to load, so that the refusal below can only come from the four changed
  // bytes.
  EXPECT_TRUE(load_xls(whole).has_value());

  std::string claimed = original;
  const std::uint32_t huge = 0xF5FFF180;
  // Stored lowest byte first as 80 F1 FF F5, which is the 4,127,191,424 bytes named in the
  // message.
  for (int i = 0; i < 4; ++i) claimed[root_size + i] = static_cast<char>(huge >> (8 * i) & 0xFF);
  const auto refused = load_xls(dir.write("claimed.xls", claimed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "文件损坏或格式不受支持（目录声称 4127191424 字节的数据流，文件只有 " +
                                         std::to_string(original.size()) + " 字节）");
}


TEST(XlsReader, FormulaCellsGiveTheValueTheWorkbookCached) {
  // formulas.xls: LibreOffice's `soffice --headless --convert-to xls formulas.fods` (make_fixtures.sh). Its
  // 5001-character text needs a CONTINUE record after its STRING record; the two " pcs" texts are a shared
  // formula, whose SHRFMLA record stands between FORMULA and STRING.
  const auto book = load_xls(testing::fixture(fs::path("office") / "formulas.xls"));
  ASSERT_TRUE(book) << book.error().message;
  ASSERT_EQ(book->size(), 2u);
  // Each value is a formula's stored result: errors come back as their usual names, booleans as
  // words, and an empty text as an empty cell that keeps its row.
  const Rows results = {
      {"kind", "value"},
      {"21", "42"},
      {"fraction", "2.625"},
      {"text", "数量 total"},
      {"empty text", ""},
      {"true", "true"},
      {"false", "false"},
      {"div0", "#DIV/0!"},
      {"na", "#N/A"},
      {"num", "#NUM!"},
      {"value", "#VALUE!"},
      {"name", "#NAME?"},
      {"ref", "#REF!"},
      {"null", "#NULL!"},
      {"date", "45292.5"},  // a date-formatted result keeps its serial day number
      {"long text", "a" + [] {
         // With the leading "a" this makes 5001 characters. At two bytes each they take 10,002
         // bytes, more than the 8,224 a single record can hold.
         std::string cjk;
         for (int i = 0; i < 5000; ++i) cjk += "表";
         return cjk;
       }()},
      {"-7", "-7 pcs"},
      {"5", "5 pcs"},
  };
  EXPECT_EQ((*book)[0].name, "Results");
  // The count is asserted before the loop indexes by row; comparing row by row then names the one
  // that differs.
  ASSERT_EQ((*book)[0].rows.size(), results.size());
  for (std::size_t r = 0; r < results.size(); ++r) EXPECT_EQ((*book)[0].rows[r], results[r]) << "row " << r + 1;
  // A sheet whose one cell is a formula's in B1, reading the other sheet: the used range is that cell.
  EXPECT_EQ((*book)[1].rows, (Rows{{"42.25"}}));
}

TEST(XlsReader, BooleansAreWordsAndDatesTheirStoredSerialNumberInEitherDateSystem) {
  // dates1900.xls and dates1904.xls: LibreOffice's `soffice --headless --convert-to xls` of the two workbooks
  // make_dates_source.py writes (make_fixtures.sh). The same calendar values: FreeXL prints them as dates,
  // while a workbook stores the days since its own epoch, which is what the cell text is.
  struct Case {
    const char* file;
    Rows rows;
  };
  // The two date systems lie 1,462 days apart: 45292 - 43830 and 1887 - 425 both give that. The
  // time of day has no day part and the plain number is no date, so those two are equal in both
  // files.
  const Case cases[] = {
      {"dates1900.xls",
       {{"kind", "value"}, {"true", "true"}, {"false", "false"}, {"date", "45292"}, {"noon", "45292.5"}, {"time", "0.75"},
        {"early", "1887"}, {"plain", "45292"}}},
      {"dates1904.xls",
       {{"kind", "value"}, {"true", "true"}, {"false", "false"}, {"date", "43830"}, {"noon", "43830.5"}, {"time", "0.75"},
        {"early", "425"}, {"plain", "45292"}}},
  };
  for (const Case& c : cases) {
    const auto book = load_xls(testing::fixture(fs::path("office") / c.file));
    ASSERT_TRUE(book) << c.file << ": " << book.error().message;
    ASSERT_EQ(book->size(), 1u) << c.file;
    EXPECT_EQ((*book)[0].name, "Values") << c.file;
    EXPECT_EQ((*book)[0].rows, c.rows) << c.file;
  }
}

// The reader program's answer framed by hand: records of a tag, a 32-bit length and the payload.
class Answer {
 public:
  Answer() : bytes_(xls_answer::kMagic) {}
  // The length is that of the actual payload, so cases with a false length are put together
  // without this method. Returning the object lets records be chained in the order they are sent.
  Answer& record(char tag, std::string_view payload) {
    bytes_ += tag;
    bytes_ += le(payload.size(), 4);
    bytes_ += payload;
    return *this;
  }
  // A sheet is two records, its name and then its size as four bytes of rows and two of columns.
  // Cells may follow only after both, and a case below leaves out the second.
  Answer& sheet(std::string_view name, std::uint32_t rows, std::uint16_t cols) {
    return record(xls_answer::kSheet, name).record(xls_answer::kDimensions, le(rows, 4) + le(cols, 2));
  }
  Answer& text(std::uint32_t row, std::uint16_t col, std::string_view text) {
    return record(xls_answer::kCell, le(row, 4) + le(col, 2) + xls_answer::kText + std::string(text));
  }
  // The number travels as its 64 bits, lowest byte first, so it arrives exactly: 0.5 is six zero
  // bytes followed by E0 3F.
  Answer& number(std::uint32_t row, std::uint16_t col, double value) {
    return record(xls_answer::kCell, le(row, 4) + le(col, 2) + xls_answer::kNumber + le(std::bit_cast<std::uint64_t>(value), 8));
  }
  // Takes the kind and the raw value bytes unchecked, so it can also build cells the parser has to
  // refuse.
  Answer& cell(std::uint32_t row, std::uint16_t col, char kind, std::string_view value) {
    return record(xls_answer::kCell, le(row, 4) + le(col, 2) + kind + std::string(value));
  }
  // The record has no payload and is therefore five bytes long, a tag and a zero length, which the
  // case without an end record cuts off.
  Answer& end() { return record(xls_answer::kEnd, ""); }
  std::string bytes() const { return bytes_; }

  // Writes the n lowest bytes, lowest first, and drops the rest: 258 in two bytes is 02 01.
  static std::string le(std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
  }

 private:
  std::string bytes_;
};

TEST(XlsAnswer, WellFramedAnswersBecomeSheetsAndEverythingElseIsRefused) {
  // The boolean's zero byte is built with a length, because a literal would end at it and give an
  // empty value.
  const auto good = Answer()
                        .sheet("One", 3, 2)
                        .text(0, 0, "a")
                        .number(1, 1, 0.5)
                        .cell(2, 0, xls_answer::kBoolean, std::string(1, '\0'))
                        .cell(2, 1, xls_answer::kError, "\x2B")
                        .sheet("Two", 0, 0)
                        .end()
                        .bytes();
  const auto book = parse_xls_answer(good);
  ASSERT_TRUE(book) << book.error().message;
  ASSERT_EQ(book->size(), 2u);
  EXPECT_EQ((*book)[0].name, "One");
  // Cells that were never sent are filled in as empty text, so every row has the declared two
  // columns.
  EXPECT_EQ((*book)[0].rows, (Rows{{"a", ""}, {"", "0.5"}, {"false", "#DATA!"}}));
  EXPECT_TRUE((*book)[1].rows.empty());

  const std::string malformed = "this .xls file could not be read safely: its reader's answer is malformed (";
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> sheet;
    std::string message;  // the start of it
  };
  // Most cases break one rule of the framing. The two lengths that are too large must be refused
  // by comparing them with the bytes left, before anything is read or allocated. The password and
  // the library failure are well-framed answers that report an error, so they carry a message of
  // their own instead of the malformed one; -4 is sent as its unsigned 32-bit pattern.
  const Case cases[] = {
      {"no header", "VXLS0\n", std::nullopt, malformed + "no header)"},
      {"no end record", good.substr(0, good.size() - 5), std::nullopt, malformed + "it ends inside a record)"},
      {"cut inside a record", good.substr(0, 12), std::nullopt, malformed + "a record runs past its end)"},
      {"a length past the answer", std::string(xls_answer::kMagic) + "S" + Answer::le(5, 4) + "abc", std::nullopt,
       malformed + "a record runs past its end)"},
      {"a length past any record", std::string(xls_answer::kMagic) + "S" + Answer::le(0x7FFFFFFF, 4) + std::string(64, 'x'),
       std::nullopt, malformed + "a record runs past its end)"},
      {"bytes after the end", good + "Z", std::nullopt, malformed + "bytes after its end)"},
      {"a cell before its sheet's size", Answer().record(xls_answer::kSheet, "s").text(0, 0, "a").end().bytes(),
       std::nullopt, malformed + "a cell out of place)"},
      {"a cell outside its sheet", Answer().sheet("s", 1, 1).text(1, 0, "a").end().bytes(), std::nullopt,
       malformed + "a cell outside its sheet)"},
      {"an unknown record", Answer().record('Q', "").end().bytes(), std::nullopt, malformed + "a record of unknown kind)"},
      {"a boolean that is neither", Answer().sheet("s", 1, 1).cell(0, 0, xls_answer::kBoolean, "\x02").end().bytes(),
       std::nullopt, malformed + "a boolean that is none)"},
      {"an empty boolean", Answer().sheet("s", 1, 1).cell(0, 0, xls_answer::kBoolean, "").end().bytes(), std::nullopt,
       malformed + "a boolean that is none)"},
      {"an unknown error code", Answer().sheet("s", 1, 1).cell(0, 0, xls_answer::kError, "\x08").end().bytes(),
       std::nullopt, malformed + "an unknown error value)"},
      {"a range past the limit", Answer().sheet("big", 65536, 256).end().bytes(), "big",
       "工作表 65536 行 × 256 列，超过读取上限"},
      {"a password", Answer().record(xls_answer::kFailure, Answer::le(xls_answer::kPasswordProtected, 4)).end().bytes(),
       std::nullopt, "工作簿受密码保护"},
      {"a library failure in a sheet",
       Answer().record(xls_answer::kSheet, "s").record(xls_answer::kFailure, Answer::le(std::uint32_t(-4), 4)).end().bytes(),
       "s", "内存不足"},
  };
  ReadLimits limits;
  // The limit is set to 1,048,576 cells, and 65,536 × 256 = 16,777,216 exceeds it. The size record
  // alone triggers the refusal, as no cell is sent.
  limits.sheet_cells = std::uint64_t{1} << 20;
  for (const Case& c : cases) {
    const auto refused = parse_xls_answer(c.answer, limits);
    ASSERT_FALSE(refused.has_value()) << c.what;
    // A sheet is named only when the failure belongs to one; broken framing and a password concern
    // the whole file.
    EXPECT_EQ(refused.error().sheet, c.sheet) << c.what;
    EXPECT_TRUE(refused.error().message.starts_with(c.message)) << c.what << ": " << refused.error().message;
  }
}

// The reader program runs as a child: whatever it does to itself, this process answers with a clear text and
// goes on reading good files.
TEST(XlsReader, AReaderThatCrashesHangsOrExceedsItsLimitsIsAClearRefusal) {
  const fs::path good = testing::fixture(fs::path("office") / "book.xls");
  // Used before and after the failing runs: the first call shows that the file and the reader
  // work, the second that no failure leaves anything behind.
  const auto reads_good_file = [&] {
    const auto book = load_xls(good);
    return book.has_value() && book->size() == 3;
  };
  ASSERT_TRUE(reads_good_file());
  const std::string unsafe = "this .xls file could not be read safely: ";
  const std::string next = ". Open it in a spreadsheet program, save it as .xlsx and read that file instead";
  struct Case {
    const char* hook;  // VELKOR_XLS_READER_TEST
    fs::path file;
    ReadLimits limits;
    std::string reason;
  };
  // Each set tightens a single limit and leaves the others at their defaults, so the reason in the
  // message tells which one ended the child.
  ReadLimits memory;
  memory.xls_memory_bytes = std::uint64_t{256} << 20;
  ReadLimits cpu;
  cpu.xls_cpu_seconds = 1;
  ReadLimits wall;
  wall.xls_wall = std::chrono::milliseconds(300);
  // The good workbook is used with each hook, so the failure comes from what the child does and
  // not from the file.
  std::vector<Case> cases = {
      {"allocate", good, memory, "its reader needed more than the 256 MB of memory it may use"},
      {"spin", good, cpu, "its reader used more than 1 s of processor time"},
      {"hang", good, wall, "its reader did not finish within 0.3 s"},
  };
#if defined(__SANITIZE_ADDRESS__)
  // FreeXL copies past a heap buffer while it opens this file; the sanitizer in the reader program stops it
  // there (a build without it reads whatever lies beyond, inside the child).
  cases.push_back({nullptr, testing::fixture(fs::path("office") / "freexl_overflow.xls"), {},
                   "its reader failed (exit code 1), as a damaged or crafted file makes it do"});
#endif
  for (const Case& c : cases) {
    // Declared inside the loop so that a hook lasts for one case; the good file read after the
    // loop must not meet it.
    testing::ScopedEnv env;
    env.set("VELKOR_XLS_READER_TEST", c.hook ? std::optional<std::string>(c.hook) : std::nullopt);
    const auto refused = load_xls(c.file, c.limits);
    ASSERT_FALSE(refused.has_value()) << c.reason;
    EXPECT_EQ(refused.error().sheet, std::nullopt);
    // The whole message is compared, including the advice at its end, so no other failure can pass
    // for the expected one.
    EXPECT_EQ(refused.error().message, unsafe + c.reason + next);
  }
  EXPECT_TRUE(reads_good_file());
#if defined(__SANITIZE_ADDRESS__)
  // Through the Read tool's reader, the refusal is the workbook's open failure.
  const std::string overflow = testing::fixture(fs::path("office") / "freexl_overflow.xls").string();
  // Goes one layer up, where the same refusal has to arrive as text behind the reader's own
  // prefix.
  const auto read = detail::read_xls(detail::Source{.file = overflow, .shown = overflow}, {});
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("打开 XLS 失败: " + unsafe)) << read.error();
#endif
}

}  // namespace
}  // namespace velkor::office
