// The spreadsheet writing module (velkor-xlsx-writer.so): CSV or TSV text into a workbook on libxlsxwriter,
// handed to the program through the table of xlsx_writer_engine.hpp.

// Text to a one-sheet .xlsx through libxlsxwriter: delimiter detection, markdown tables, a bold first row.

#include <xlsxwriter.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "office/atomic_replace.hpp"
#include "core/texts.hpp"
#include "office/xlsx_writer_engine.hpp"
#include "utils/utf8.hpp"

namespace velkor::office {
namespace {

// The lines are views into text, which must outlive them. Blank lines are kept because
// write_workbook uses the line index as the row. "a\r\n\nb\n" gives "a", "" and "b": a final
// newline starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Gives one piece more than there are delimiters, so empty fields keep their column: "a,,b" gives
// "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find(delimiter, pos);
    pieces.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return pieces;
}

// Tab, comma, '|' or none (0), from the first five non-blank lines that are no markdown table rows.
char detect_delimiter(const std::vector<std::string_view>& lines) {
  std::size_t n = 0, tabs = 0, commas = 0, pipes = 0;
  for (std::string_view line : lines) {
    if (n == 5) break;
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty() || trimmed.starts_with('|')) continue;
    ++n;
    tabs += static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
    commas += static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    pipes += static_cast<std::size_t>(std::count(line.begin(), line.end(), '|'));
  }
  // Without a sampled line, as in a pure markdown table, the averages below would divide by zero.
  if (n == 0) return 0;
  // The division rounds down and ties go to tab, then comma, then '|'. Over 5 lines, 6 tabs and 9
  // commas both average 1, so tab wins. A candidate also needs at least as many occurrences as
  // sampled lines, so a stray comma in prose does not split it.
  const std::size_t tab_avg = tabs / n, comma_avg = commas / n, pipe_avg = pipes / n;
  if (tabs >= n && tab_avg >= comma_avg && tab_avg >= pipe_avg) return '\t';
  if (commas >= n && comma_avg >= pipe_avg) return ',';
  if (pipes >= n) return '|';
  return 0;
}

std::optional<double> as_number(std::string_view piece) {
  // from_chars accepts no leading plus, so one is removed: "+5" gives 5. A second sign is refused,
  // as "+-5" would otherwise pass as -5.
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
    if (piece.starts_with('+') || piece.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Infinity and not-a-number parse, but a workbook cannot hold them: they stay text.
  if (ec != std::errc() || end != piece.data() + piece.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Trimming comes first so that quotes behind outer spaces are found. Spaces inside the quotes
// stay.
std::string_view strip_quotes(std::string_view piece) {
  piece = trim_white_space(piece);
  while (piece.starts_with('"')) piece.remove_prefix(1);
  while (piece.ends_with('"')) piece.remove_suffix(1);
  return piece;
}

// Has no destructor, so an early return with the workbook still open must call discard itself.
struct Closed {
  lxw_workbook* workbook;
  std::filesystem::path temp;
  // Closing writes the file; a build that failed part-way is closed and its file removed.
  void discard() {
    // The pointer is cleared as it is closed, so discard also works after the final workbook_close
    // and then just removes the file.
    if (workbook != nullptr) workbook_close(std::exchange(workbook, nullptr));
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
};

}  // namespace

Status write_workbook(const std::filesystem::path& path, std::string_view text, std::string_view sheet_name) {
  const std::filesystem::path temp = detail::temp_beside(path);
  Closed book{workbook_new(temp.c_str()), temp};
  if (book.workbook == nullptr) return fail(VelkorError::tool(render(TextCode::OfficeXlsxNoWorkbook)));
  const std::string name(sheet_name);
  // Checked before the sheet is added, because workbook_add_worksheet reports a bad name only as
  // null, without the reason.
  if (const lxw_error err = workbook_validate_sheet_name(book.workbook, name.c_str()); err != LXW_NO_ERROR) {
    book.discard();
    return fail(VelkorError::tool(render(TextCode::OfficeSheetNameNotSet, {lxw_strerror(err)})));
  }
  lxw_worksheet* sheet = workbook_add_worksheet(book.workbook, name.c_str());
  lxw_format* bold = workbook_add_format(book.workbook);
  if (sheet == nullptr || bold == nullptr) {
    book.discard();
    return fail(VelkorError::tool(render(TextCode::OfficeSheetNotAdded)));
  }
  format_set_bold(bold);

  const std::vector<std::string_view> lines = split_lines(text);
  const char delimiter = detect_delimiter(lines);
  // The row is the line's index, so a skipped line leaves its sheet row empty and later rows keep
  // their line numbers.
  for (std::size_t row = 0; row < lines.size(); ++row) {
    const std::string_view line = trim_white_space(lines[row]);
    if (line.empty()) continue;
    std::vector<std::string_view> pieces;
    // A line with an outer '|' is split at pipes whatever delimiter was detected, so markdown
    // tables can sit among other text.
    if (line.starts_with('|') || line.ends_with('|')) {
      if (line.starts_with("|-") || line.starts_with("|:")) continue;
      // Outer pipes would produce an empty cell at each end: "| a | b |" is cut to " a | b " and
      // gives two pieces.
      std::string_view inner = line;
      while (inner.starts_with('|')) inner.remove_prefix(1);
      while (inner.ends_with('|')) inner.remove_suffix(1);
      pieces = split(inner, '|');
    } else if (delimiter != 0) {
      pieces = split(line, delimiter);
    } else {
      pieces = {line};
    }
    // Tested before the casts below, which narrow to libxlsxwriter's smaller index types and could
    // wrap round. The row is zero-based, hence the minus one, while pieces.size() is a count and
    // may equal the limit.
    if (row > LXW_ROW_MAX - 1 || pieces.size() > LXW_COL_MAX) {
      book.discard();
      return fail(VelkorError::tool(render(row == 0 ? TextCode::OfficeHeaderNotWritten : TextCode::OfficeTextNotWritten,
                                                {text_pattern(TextCode::OfficeOutsideSheet)})));
    }
    for (std::size_t col = 0; col < pieces.size(); ++col) {
      const std::string cell(strip_quotes(pieces[col]));
      const auto r = static_cast<lxw_row_t>(row);
      const auto c = static_cast<lxw_col_t>(col);
      lxw_error err = LXW_NO_ERROR;
      TextCode what = TextCode::OfficeTextNotWritten;
      // The first line is written as bold text even where it looks numeric, so a heading "2024"
      // stays a string.
      if (row == 0) {
        err = worksheet_write_string(sheet, r, c, cell.c_str(), bold);
        what = TextCode::OfficeHeaderNotWritten;
      } else if (const auto number = as_number(cell)) {
        err = worksheet_write_number(sheet, r, c, *number, nullptr);
        what = TextCode::OfficeNumberNotWritten;
      } else {
        err = worksheet_write_string(sheet, r, c, cell.c_str(), nullptr);
        what = TextCode::OfficeTextNotWritten;
      }
      if (err != LXW_NO_ERROR) {
        book.discard();
        return fail(VelkorError::tool(render(what, {lxw_strerror(err)})));
      }
    }
  }
  // libxlsxwriter writes the file here, so disk errors surface now. It frees the workbook even on
  // failure, which is why the pointer is given up before the call.
  if (const lxw_error err = workbook_close(std::exchange(book.workbook, nullptr)); err != LXW_NO_ERROR) {
    book.discard();
    return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotSaved, {lxw_strerror(err)})));
  }
  if (auto placed = detail::replace_with(temp, path); !placed) {
    return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotSaved, {placed.error().detail()})));
  }
  return {};
}

}  // namespace velkor::office

// C linkage keeps the name unmangled and default visibility exports it, so the symbol can be
// looked up by this exact name.
extern "C" __attribute__((visibility("default"))) const velkor::office::XlsxWriterEngine* velkor_xlsx_writer_engine() {
  using namespace velkor::office;
  // Static storage keeps the table valid for as long as the module stays loaded; the caller must
  // not free it.
  static const XlsxWriterEngine table{
      .version = kXlsxWriterEngineVersion, .shapes = xlsx_writer_engine_shapes(), .write = &write_workbook};
  return &table;
}
