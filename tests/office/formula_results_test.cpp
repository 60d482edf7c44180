// The formula-result reader of the .xls reader program, on Workbook streams built record by record: the
// shapes real writers produce but the LibreOffice fixture does not (a text split over CONTINUE records
// from one-byte to two-byte characters, charts inside a sheet), and damaged ones.

#include "office/xls_child/formula_results.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

namespace velkor::office {
namespace {

using biff::FormulaResult;
using Kind = FormulaResult::Kind;

// Least significant byte first: le(0x0809, 2) gives 09 08. Bytes above n are dropped without
// notice, so a record body passed to rec must stay under 65536 bytes for its length field to be
// right.
std::string le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}

// Takes a list and not a literal, so zero bytes inside the data are kept.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }
std::string rec(std::uint16_t id, const std::string& body) { return le(id, 2) + le(body.size(), 2) + body; }
// The type tells substreams apart: 0x0005 opens the globals, 0x0010 a worksheet, 0x0020 a chart.
// The record is 20 bytes long, 4 of header and 16 of body.
std::string bof(std::uint16_t type, std::uint16_t version = 0x0600) {
  return rec(0x0809, le(version, 2) + le(type, 2) + std::string(12, '\0'));
}
std::string eof() { return rec(0x000A, ""); }
// A FORMULA record: row, column, format, the 8-byte value, flags, cache and a one-token expression.
std::string formula(std::uint16_t row, std::uint16_t col, const std::string& value) {
  // The value must be exactly 8 bytes, as number() and special() give; any other length shifts the
  // fields after it.
  return rec(0x0006, le(row, 2) + le(col, 2) + le(15, 2) + value + le(0, 2) + le(0, 4) + le(1, 2) + "\x1E");
}
std::string number(double v) { return le(std::bit_cast<std::uint64_t>(v), 8); }
// Fills the 8 bytes of a number. The last two are the high bytes of a little-endian double, and
// 0xFFFF there makes it a NaN, so no finite result can be mistaken for this form. Kind 0 announces
// a text in a later STRING record, 1 a boolean, 2 an error, 3 an empty text.
std::string special(std::uint8_t kind, std::uint8_t value = 0) {
  return std::string(1, static_cast<char>(kind)) + '\0' + static_cast<char>(value) + std::string(3, '\0') + "\xFF\xFF";
}
// The count is in characters, not bytes, and is not checked against the data, so a case can
// promise more than it holds. The first byte of the data chooses the width: 0 for one byte each, 1
// for UTF-16.
std::string string_rec(std::uint16_t chars, const std::string& option_and_bytes) {
  return rec(0x0207, le(chars, 2) + option_and_bytes);
}
// The body begins with a width byte of its own, which is how a text can change width midway.
std::string continue_rec(const std::string& body) { return rec(0x003C, body); }

// Globals listing the sheets (name, and the sheet body after its BOF, up to its EOF), then the sheets.
std::string workbook(const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::string globals_end = eof();
  std::size_t globals_size = bof(0x0005).size() + globals_end.size();
  // Offsets must be known before the globals are written, so they are measured first with 8 zero
  // bytes in place of the offset, flags, name length and width byte. Both forms must keep the same
  // length. With one sheet "S" the sum is 20 + 4 + 13 = 37, where its BOF will stand.
  for (const auto& [name, _] : sheets) globals_size += rec(0x0085, std::string(8, '\0') + name).size();
  std::string globals = bof(0x0005), body;
  for (const auto& [name, sheet] : sheets) {
    // The offset is taken before this sheet is appended to body, so it points at the sheet's BOF.
    // The name length is one byte, which limits names to 255 characters.
    globals += rec(0x0085, le(globals_size + body.size(), 4) + std::string(2, '\0') + static_cast<char>(name.size()) +
                               '\0' + name);
    body += bof(0x0010) + sheet + eof();
  }
  return globals + globals_end + body;
}

using Cell = std::tuple<int, int, Kind, std::string>;  // row, column, kind, value as text

std::vector<Cell> cells(const std::vector<FormulaResult>& results) {
  std::vector<Cell> out;
  for (const auto& r : results) {
    // Numbers are compared as text with six decimals; booleans and errors share the code field.
    std::string value = r.kind == Kind::Number ? std::to_string(r.number)
                        : r.kind == Kind::Text ? r.text
                                               : std::to_string(r.code);
    out.emplace_back(r.row, r.col, r.kind, value);
  }
  return out;
}

std::vector<Cell> read_first_sheet(const std::string& stream, std::size_t max_results = 1000) {
  biff::WorkbookStream book(stream);
  // A stream that lists no sheets gives an empty result, which shows up as a failed comparison and
  // not as an index out of range.
  if (book.sheets().empty()) return {};
  return cells(book.formula_results(book.sheets()[0].offset, max_results));
}

TEST(FormulaResults, CachedValuesOfEachKindAndTheirTexts) {
  struct Case {
    const char* what;
    std::string sheet;
    std::vector<Cell> cells;
  };
  // The split text promises 7 units: a, b, 表, c, two for the surrogate pair of 😀, and z. Among the
  // cases without a value, cell (0, 7) waits for its text when a chart begins: neither the chart's
  // "c" nor the "d" after it may be taken. In the last case 13 bytes are one short of row, column,
  // format and value, and the final header claims 500 bytes where 2 remain.
  const Case cases[] = {
      {"a number, a boolean and an error; sorted by row and column, the first record of a cell kept",
       formula(2, 0, number(2.5)) + formula(0, 1, special(1, 1)) + formula(0, 0, special(2, 0x07)) +
           formula(2, 0, number(9)),
       {{0, 0, Kind::Error, "7"}, {0, 1, Kind::Boolean, "1"}, {2, 0, Kind::Number, std::to_string(2.5)}}},
      {"a text after the shared formula that follows its FORMULA",
       formula(1, 1, special(0)) + rec(0x04BC, std::string(10, '\0')) + string_rec(3, std::string("\0abc", 4)),
       {{1, 1, Kind::Text, "abc"}}},
      {"a text split over CONTINUE records, one-byte characters then UTF-16 with a surrogate pair",
       formula(0, 0, special(0)) + string_rec(7, bytes({0, 'a', 'b'})) + continue_rec(bytes({1, 0x68, 0x88, 'c', 0})) +
           continue_rec(bytes({1, 0x3D, 0xD8, 0x00, 0xDE})) + continue_rec(bytes({0, 'z'})),
       {{0, 0, Kind::Text, "ab表c😀z"}}},
      {"a text cut short by its records gives what they hold; a lone surrogate a replacement character",
       formula(0, 0, special(0)) + string_rec(50, std::string("\x01\x00\xD8x\0", 5)),
       {{0, 0, Kind::Text, "\uFFFDx"}}},
      {"no value: an empty text, texts without their STRING record, an unknown error or kind, infinity",
       formula(0, 0, special(3)) + formula(0, 1, special(0)) + formula(0, 2, special(0)) + string_rec(0, std::string(1, '\0')) +
           formula(0, 7, special(0)) + bof(0x0020) + string_rec(1, bytes({0, 'c'})) + eof() + string_rec(1, bytes({0, 'd'})) +
           formula(0, 3, special(2, 0x99)) + formula(0, 4, special(7)) + formula(0, 5, number(INFINITY)) +
           formula(0, 6, special(0)),
       {}},
      {"a chart inside the sheet is a substream of its own",
       formula(0, 0, number(1)) + bof(0x0020) + formula(5, 5, number(2)) + eof() + formula(1, 0, number(3)),
       {{0, 0, Kind::Number, std::to_string(1.0)}, {1, 0, Kind::Number, std::to_string(3.0)}}},
      {"a record too short for a value is skipped; a record past the stream ends the sheet",
       rec(0x0006, std::string(13, '\0')) + formula(3, 0, number(4)) + le(0x0006, 2) + le(500, 2) + "xx",
       {{3, 0, Kind::Number, std::to_string(4.0)}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_first_sheet(workbook({{"S", c.sheet}})), c.cells) << c.what;
}

std::string cell_rec(std::uint16_t id, std::uint16_t row, std::uint16_t col, const std::string& value) {
  return rec(id, le(row, 2) + le(col, 2) + le(15, 2) + value);
}
// The second byte tells how to read the first: 0 for a boolean, 1 for an error code.
std::string boolerr(std::uint16_t row, std::uint16_t col, std::uint8_t value, bool error) {
  return cell_rec(0x0205, row, col, bytes({value, static_cast<unsigned char>(error ? 1 : 0)}));
}
std::string rk(std::uint16_t row, std::uint16_t col, std::uint32_t value) { return cell_rec(0x027E, row, col, le(value, 4)); }
// The RK form of a double: its high 32 bits (the low ones must be zero), flag bits clear.
std::uint32_t rk_double(double v) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v) >> 32); }

// The constants FreeXL gets wrong, read beside the formulas in the same scan.
TEST(StoredCells, BooleansErrorsAndEveryNumberRecordForm) {
  struct Case {
    const char* what;
    std::string sheet;
    std::vector<Cell> cells;
  };
  const auto num = [](double v) { return std::to_string(v); };
  // The two low bits of an RK select its form: 2 marks an integer in the upper 30 bits, 1 a value
  // to be divided by 100. So -1234 with both set reads as -12.34, and 1.5 with bit 1 alone as
  // 0.015. A boolean byte of 2 reads as 1. The short records each lack one byte of their value,
  // apart from the 5-byte MULRK, which ends before its first value.
  const Case cases[] = {
      {"booleans and errors of BOOLERR; an unknown error code is no value",
       boolerr(0, 0, 1, false) + boolerr(0, 1, 0, false) + boolerr(0, 2, 0x07, true) + boolerr(0, 3, 0x99, true) +
           boolerr(0, 4, 2, false),
       {{0, 0, Kind::Boolean, "1"}, {0, 1, Kind::Boolean, "0"}, {0, 2, Kind::Error, "7"}, {0, 4, Kind::Boolean, "1"}}},
      {"NUMBER and the four RK forms: integer, integer hundredths, double, double hundredths",
       cell_rec(0x0203, 1, 0, number(45292.5)) + rk(2, 0, (45292U << 2) | 2U) + rk(3, 0, (static_cast<std::uint32_t>(-1234) << 2) | 3U) +
           rk(4, 0, rk_double(0.75)) + rk(5, 0, rk_double(1.5) | 1U),
       {{1, 0, Kind::Number, num(45292.5)}, {2, 0, Kind::Number, num(45292)}, {3, 0, Kind::Number, num(-12.34)},
        {4, 0, Kind::Number, num(0.75)}, {5, 0, Kind::Number, num(0.015)}}},
      {"MULRK: one value per column from the first, the last column's field after them",
       rec(0x00BD, le(7, 2) + le(2, 2) + le(15, 2) + le((1U << 2) | 2U, 4) + le(15, 2) + le(rk_double(2.5), 4) + le(3, 2)),
       {{7, 2, Kind::Number, num(1)}, {7, 3, Kind::Number, num(2.5)}}},
      {"records too short, an infinite number and a chart's cells give nothing; the first record of a cell wins",
       rec(0x0205, std::string(7, '\0')) + rec(0x027E, std::string(9, '\0')) + rec(0x0203, std::string(13, '\0')) +
           rec(0x00BD, std::string(5, '\0')) + cell_rec(0x0203, 0, 0, number(INFINITY)) + bof(0x0020) +
           boolerr(4, 4, 1, false) + eof() + boolerr(1, 1, 1, false) + cell_rec(0x0203, 1, 1, number(3)),
       {{1, 1, Kind::Boolean, "1"}}},
  };
  for (const Case& c : cases) {
    // This local hides the helper bytes() for the rest of its scope, so the cases that call the
    // helper have to be built above it.
    const std::string bytes = workbook({{"S", c.sheet}});
    biff::WorkbookStream book(bytes);
    ASSERT_FALSE(book.sheets().empty()) << c.what;
    const auto read = book.sheet_cells(book.sheets()[0].offset, 1000);
    EXPECT_EQ(cells(read.stored), c.cells) << c.what;
    // Constants must land in stored alone, although one scan fills both lists.
    EXPECT_TRUE(read.formulas.empty()) << c.what;
  }
  // The bound holds for each kind: a sheet of many constants gives at most as many as asked.
  std::string many;
  for (std::uint16_t r = 0; r < 50; ++r) many += boolerr(r, 0, 1, false);
  const std::string bytes = workbook({{"S", many}});
  biff::WorkbookStream book(bytes);
  EXPECT_EQ(book.sheet_cells(book.sheets()[0].offset, 10).stored.size(), 10u);
}

TEST(FormulaResults, WhatIsNotAReadableBiff8WorksheetGivesNothing) {
  const std::string sheet = formula(0, 0, number(1));
  std::string encrypted = workbook({{"S", sheet}});
  // Puts an encryption record straight after the globals BOF. The listed sheet offsets are now 10
  // bytes behind, which does not matter here because the reader must list no sheets at all.
  encrypted.insert(bof(0x0005).size(), rec(0x002F, std::string(6, '\0')));
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"empty", ""},
      {"BIFF5 globals", bof(0x0005, 0x0500) + eof()},
      {"encrypted", encrypted},
      {"no globals BOF", workbook({{"S", sheet}}).substr(bof(0x0005).size())},
  };
  for (const Case& c : cases) EXPECT_TRUE(biff::WorkbookStream(c.stream).sheets().empty()) << c.what;

  // The literal is split after \xE9 because a hex escape takes as many hex digits as follow, and
  // the "e" of "es" is one.
  const std::string good = workbook({{"Donn\xE9" "es", sheet}, {"Two", sheet}});
  biff::WorkbookStream book(good);
  ASSERT_EQ(book.sheets().size(), 2u);
  EXPECT_EQ(book.sheets()[0].name, "Donn\u00E9es") << "one-byte names are Latin-1";
  EXPECT_EQ(book.formula_results(book.sheets()[1].offset, 10).size(), 1u);
  EXPECT_TRUE(book.formula_results(book.sheets()[1].offset + 1, 10).empty()) << "not a BOF there";
  EXPECT_TRUE(book.formula_results(0, 10).empty()) << "the globals are not a worksheet";
  // The largest 32-bit offset, far past the end of the stream, must give nothing and not read
  // outside it.
  EXPECT_TRUE(book.formula_results(0xFFFFFFFF, 10).empty());
}

TEST(FormulaResults, ResultsAndScanningAreBounded) {
  std::string sheet;
  for (int r = 0; r < 100; ++r) sheet += formula(static_cast<std::uint16_t>(r), 0, number(r));
  const std::string stream = workbook({{"S", sheet}});
  EXPECT_EQ(read_first_sheet(stream, 7).size(), 7u);

  // However many sheets point at the same records, the scans together stay within a few times the stream.
  biff::WorkbookStream book(stream);
  std::size_t scans_with_results = 0;
  // One book serves all ten calls, since the bound adds up over the scans of a single
  // WorkbookStream. The stream is 2761 bytes, nearly all of it this sheet, so ten full scans would
  // read about ten times its size; the later calls must come back empty.
  for (int i = 0; i < 10; ++i) scans_with_results += !book.formula_results(book.sheets()[0].offset, 1000).empty();
  EXPECT_GE(scans_with_results, 1u);
  EXPECT_LT(scans_with_results, 10u);
}

}  // namespace
}  // namespace velkor::office
