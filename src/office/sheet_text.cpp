// Sheets as text: cell numbers, the markdown sheet table, the workbook as markdown and as CSV.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "office/readers.hpp"
#include "core/texts.hpp"
#include "office/spreadsheet.hpp"
#include "utils/utf8.hpp"

namespace velkor::office {
namespace {

// Turns a loader's outcome into a Result. Whether the error names a sheet decides the message:
// without one the workbook itself did not open, with one that sheet could not be read.
Result<Workbook> loaded(LoadedWorkbook book, TextCode open_failed, TextCode sheet_failed) {
  if (book) return std::move(*book);
  if (!book.error().sheet) return fail(VelkorError::tool(render(open_failed, {book.error().message})));
  return fail(VelkorError::tool(render(sheet_failed, {*book.error().sheet, book.error().message})));
}

}  // namespace

// Takes the rows by value, so a caller passing a const sheet keeps its untrimmed cells. Rows and
// columns keep their number; a cell of white space only becomes empty.
static std::vector<std::vector<std::string>> trimmed(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows) {
    for (auto& cell : row) cell = std::string(trim_white_space(cell));
  }
  return rows;
}

std::string format_number(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // Fixed notation can be long: 5e-324 takes 326 characters and the largest double 309 digits, so
  // 512 bytes hold every finite value.
  char buffer[512];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_char_at(text, i);
    width += c.value > 127 ? 2 : 1;
    // Advances by whole characters, not bytes: "aé" is three bytes and counts 1 + 2 = 3 columns.
    // The loop ends only because each decoded length is at least 1.
    i += c.length;
  }
  return width;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = display_width(text);
  // Text already as wide as the column is returned whole, never cut; the test also keeps the
  // unsigned subtraction from wrapping.
  if (have < width) out.append(width - have, ' ');
  return out;
}

namespace {

// A cell as the table shows it: as it stands, or trimmed.
std::string_view shown(const std::string& cell, bool trim) { return trim ? trim_white_space(cell) : std::string_view(cell); }

// Each header column's display width: its widest cell.
std::vector<std::size_t> column_widths(const std::vector<std::vector<std::string>>& rows, bool trim) {
  // Needs at least one row, which both callers check first. The header alone fixes the number of
  // columns; cells beyond it in later rows are ignored here and in the table.
  std::vector<std::size_t> widths;
  for (const auto& cell : rows[0]) widths.push_back(display_width(shown(cell, trim)));
  for (std::size_t r = 1; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], display_width(shown(rows[r][c], trim)));
    }
  }
  return widths;
}

// The bytes sheet_table lays the rows out in, their cells trimmed, every cell padded to its column's width:
// measured on the rows as they stand, before any copy of them is made.
std::uint64_t trimmed_table_bytes(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return 0;
  const std::vector<std::size_t> widths = column_widths(rows, true);
  // Must stay in step with sheet_table, byte for byte. For a header "a" over a cell "bcd" the
  // width is 3: the separator "|---|" takes 2 + 4 = 6 bytes and each row 2 + 3 + 3 = 8, together
  // 22.
  std::uint64_t bytes = 2;  // the separator line's "|" and its line feed
  for (std::size_t width : widths) bytes += std::uint64_t{width} + 1;
  for (const auto& row : rows) {
    bytes += 2;  // the row's "|" and its line feed
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      const std::string_view cell = shown(row[c], true);
      const std::uint64_t have = display_width(cell);
      // The 3 stands for the space before the cell and the " |" after it. The text counts in bytes
      // but its padding in display columns, since pad() measures that way.
      bytes += 3 + cell.size() + (have < widths[c] ? widths[c] - have : 0);
    }
  }
  return bytes;
}

}  // namespace

std::string sheet_table(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return {};
  const auto& header = rows[0];
  const std::vector<std::size_t> widths = column_widths(rows, false);
  std::string out = "|";
  for (std::size_t c = 0; c < header.size(); ++c) out += " " + pad(header[c], widths[c]) + " |";
  out += "\n|";
  // The dashes fill the column's width without the two spaces around a cell, so this line is two
  // characters shorter per column than the rows.
  for (std::size_t width : widths) out += std::string(width, '-') + "|";
  out += '\n';
  for (std::size_t r = 1; r < rows.size(); ++r) {
    out += '|';
    // A row shorter than the header ends early instead of being filled up with empty cells.
    for (std::size_t c = 0; c < rows[r].size() && c < widths.size(); ++c) out += " " + pad(rows[r][c], widths[c]) + " |";
    out += '\n';
  }
  return out;
}

Result<std::string> read_xlsx_to_markdown(const std::filesystem::path& path, const ReadLimits& limits) {
  auto read = detail::read_xlsx(path.string(), limits);
  if (!read) return fail(VelkorError::tool(read.error()));
  // Only the text is kept; the section list read_xlsx also builds is dropped.
  return std::move(read->text);
}

std::string cell_escape(std::string_view cell) {
  // A cell without any of these characters is returned unchanged. Otherwise it is wrapped in
  // quotes and each inner quote is written twice: 5" pipe becomes "5"" pipe".
  if (cell.find_first_of(",\"\n") == std::string_view::npos) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<std::string> xlsx_to_csv_text(const std::filesystem::path& path, const ReadLimits& limits) {
  auto book = loaded(load_xlsx(path, limits), TextCode::OfficeXlsxNotOpened, TextCode::OfficeXlsxSheetUnread);
  if (!book) return fail(book.error());
  std::string out;
  for (const Sheet& sheet : *book) {
    if (sheet.rows.empty()) continue;
    // Each row already ends in a line feed, so one more gives the blank line between sheets.
    // Testing the output rather than the sheet's index avoids a leading blank line when the first
    // sheets are empty.
    if (!out.empty()) out += '\n';
    for (const auto& row : sheet.rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += ',';
        out += cell_escape(row[c]);
      }
      out += '\n';
    }
  }
  return out;
}

namespace detail {

std::size_t line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::size_t LineCounter::line_at(std::size_t offset) {
  offset = std::min(offset, text_.size());
  // lines_ holds the line feeds before at_, so rising offsets only scan the text in between. An
  // earlier offset starts again from the beginning, which is correct but costs a full scan.
  if (offset < at_) {
    at_ = 0;
    lines_ = 0;
  }
  lines_ += detail::line_at(text_.substr(at_), offset - at_);
  at_ = offset;
  return lines_;
}

namespace {

// The sheet's table, trimmed, unless it would take the workbook's tables past their layout bound; `laid_out`
// counts what the workbook's tables took so far.
std::expected<std::string, std::string> bounded_sheet_table(const Sheet& sheet, const ReadLimits& limits,
                                                            std::uint64_t& laid_out) {
  const std::uint64_t bytes = trimmed_table_bytes(sheet.rows);
  // The inner min keeps the remaining room from wrapping below zero. A refused sheet leaves
  // laid_out as it was, and the trimmed copy is made only after this check.
  if (bytes > limits.layout_bytes - std::min(laid_out, limits.layout_bytes)) {
    return std::unexpected(render(TextCode::OfficeSheetUnread,
                                  {sheet.name, render(TextCode::OfficeSheetLayoutTooLarge, {fmt::format("{}", limits.layout_bytes)})}));
  }
  laid_out += bytes;
  return sheet_table(trimmed(sheet.rows));
}

// "{path} ({label} parsed, {count} sheets)" and a "## {sheet}" section per non-empty sheet.
Read sheets_markdown(std::string_view path, std::string_view label, const Workbook& book, const ReadLimits& limits) {
  std::string out = fmt::format("{} ({} parsed, {} sheets)\n\n", path, label, book.size());
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // sheet position, offset
  std::uint64_t laid_out = 0;
  for (std::size_t i = 0; i < book.size(); ++i) {
    if (book[i].rows.empty()) continue;
    auto table = bounded_sheet_table(book[i], limits, laid_out);
    if (!table) return std::unexpected(std::move(table.error()));
    // The offset is noted before the heading is added, so the section starts at its "##" line.
    starts.emplace_back(i, out.size());
    out += fmt::format("## {}\n\n", book[i].name);
    out += *table;
    out += '\n';
  }
  Rendered rendered;
  // Offsets were taken in the untrimmed text, so what trimming removes at the front has to be
  // subtracted. This is 1 for an empty path, where the text begins with the space before the
  // bracket.
  const std::size_t lead = out.size() - trim_start_white_space(out).size();
  rendered.text = std::string(trim_white_space(out));
  LineCounter lines(rendered.text);
  for (const auto& [index, offset] : starts) {
    // Numbered by position in the workbook, empty sheets included: if only the first and third
    // sheets hold cells, the sections are 1 and 3.
    rendered.sections.push_back(DocumentSection{SectionKind::Sheet, static_cast<std::uint32_t>(index + 1), book[index].name,
                                                lines.line_at(offset - lead)});
  }
  return rendered;
}

// Shared by the .xls and .ods readers, which differ only in their loader, label and the message
// for a workbook that did not open.
Read from(LoadedWorkbook book, std::string_view path, std::string_view label, TextCode open_failed, const ReadLimits& limits) {
  if (!book) {
    if (!book.error().sheet) return std::unexpected(render(open_failed, {book.error().message}));
    return std::unexpected(render(TextCode::OfficeSheetUnread, {*book.error().sheet, book.error().message}));
  }
  return sheets_markdown(path, label, *book, limits);
}

}  // namespace

Read read_xls(const Source& source, const ReadLimits& limits) {
  // The file is opened by source.file, while the text names it by source.shown.
  return from(load_xls(std::filesystem::path(source.file), limits), source.shown, "xls", TextCode::OfficeXlsNotOpened, limits);
}

Read read_ods(const Source& source, const ReadLimits& limits) {
  return from(load_ods(std::filesystem::path(source.file), limits), source.shown, "ods", TextCode::OfficeOdsNotOpened, limits);
}

Read read_xlsx(std::string_view path, const ReadLimits& limits) {
  auto book = load_xlsx(std::filesystem::path(path), limits);
  if (!book) {
    if (!book.error().sheet) return std::unexpected(render(TextCode::OfficeExcelNotOpened, {book.error().message}));
    return std::unexpected(render(TextCode::OfficeSheetUnread, {*book.error().sheet, book.error().message}));
  }
  Rendered rendered;
  std::uint64_t laid_out = 0;
  LineCounter lines(rendered.text);
  for (std::size_t i = 0; i < book->size(); ++i) {
    const Sheet& sheet = (*book)[i];
    if (sheet.rows.empty()) continue;
    auto table = bounded_sheet_table(sheet, limits, laid_out);
    if (!table) return std::unexpected(std::move(table.error()));
    if (!rendered.text.empty()) rendered.text += "\n\n---\n\n";
    // The text has grown since the last count, so the counter is set over it again, with the
    // previous counter handed along.
    lines = LineCounter(rendered.text, lines);
    rendered.sections.push_back(DocumentSection{SectionKind::Sheet, static_cast<std::uint32_t>(i + 1), sheet.name,
                                                lines.line_at(rendered.text.size())});
    rendered.text += fmt::format("## {}\n\n", sheet.name);
    rendered.text += *table;
  }
  return rendered;
}

}  // namespace detail
}  // namespace velkor::office
