#pragma once
// Workbooks as text and text as workbooks: .xlsx, .ods and .xls sheets read into rows of cell texts, the
// markdown sheet table, the CSV form, the writer that builds a one-sheet .xlsx from delimited text, and the
// in-place cell editor. Failures are the one-line message texts shown to the model (VelkorError of kind
// Tool: show `error().detail()`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/limits.hpp"
#include "utils/error.hpp"

namespace velkor::office {

// A sheet's used range (first to last non-empty cell) as rows of cell texts, every row as wide as the range.
struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
};
using Workbook = std::vector<Sheet>;

// Where loading stopped: opening the workbook (no sheet) or reading one sheet.
struct SheetLoadError {
  std::optional<std::string> sheet;
  std::string message;
};
using LoadedWorkbook = std::expected<Workbook, SheetLoadError>;

// What the sheets of one workbook read so far hold together (their used ranges' cells, their cells' text),
// held to the workbook's bounds of ReadLimits as each sheet is laid out.
struct BookTally {
  std::uint64_t cells = 0;
  std::uint64_t text_bytes = 0;
};

LoadedWorkbook load_xlsx(const std::filesystem::path& path, const ReadLimits& limits = {});
LoadedWorkbook load_ods(const std::filesystem::path& path, const ReadLimits& limits = {});
LoadedWorkbook load_xls(const std::filesystem::path& path, const ReadLimits& limits = {});

// A number as a cell shows it: plain decimals, never an exponent, the fewest digits that read back to the
// same value, no decimal point for whole values (12, 0.1, 45292.5).
std::string format_number(double value);

// Characters counted, those above U+007F twice (they take two columns in a terminal font).
std::size_t display_width(std::string_view text);
// `text` followed by spaces up to `width` display columns.
std::string pad(std::string_view text, std::size_t width);
// The markdown table of a sheet's rows, the first row as header: header line, separator, data lines.
std::string sheet_table(const std::vector<std::vector<std::string>>& rows);

// "## {sheet}" and the table of every non-empty sheet, separated by "\n\n---\n\n"; cells trimmed.
[[nodiscard]] Result<std::string> read_xlsx_to_markdown(const std::filesystem::path& path, const ReadLimits& limits = {});
// Every non-empty sheet as CSV lines, a blank line between sheets; cells as stored.
[[nodiscard]] Result<std::string> xlsx_to_csv_text(const std::filesystem::path& path, const ReadLimits& limits = {});
// A cell's CSV form: quoted (inner quotes doubled) when it holds a comma, a quote or a line feed.
std::string cell_escape(std::string_view cell);

// Builds a one-sheet workbook from CSV, TSV, pipe-separated or markdown-table text (the first line bold,
// numbers from the second line on as numbers) and puts it at `path` atomically (a temporary file renamed
// over it), so a failed write leaves an existing file as it was.
[[nodiscard]] Status write_text_to_xlsx(const std::filesystem::path& path, std::string_view text,
                                        std::string_view sheet_name);

struct XlsxEdit {
  std::size_t cells = 0;  // cells changed
  std::vector<std::string> where;  // "Sheet!B2" of each, in workbook order
};
// Replaces `find` by `replacement` inside the text or number cells that contain it (the first such cell,
// or every occurrence in every cell), in the sheet XML in place: other sheets, formulas, styles and
// column widths stay as they are, formula cells are not touched. The file is replaced atomically. No cell
// containing `find` is a failure and leaves the file untouched.
[[nodiscard]] Result<XlsxEdit> edit_xlsx(const std::filesystem::path& path, std::string_view find,
                                         std::string_view replacement, bool replace_all);

// ---- the XML layer, shared with the fuzz targets -------------------------------------------------------

// The texts of xl/sharedStrings.xml in order (rich-text runs joined, phonetic runs left out), read as a
// stream (no tree of the part is built) and held to limits.text_bytes, each string counted with what its
// slot costs.
std::expected<std::vector<std::string>, std::string> parse_shared_strings(std::string_view xml,
                                                                          const ReadLimits& limits = {});
// One worksheet's cells as rows of its used range; with a tally, also within what the workbook's other
// sheets left of its bounds.
std::expected<std::vector<std::vector<std::string>>, std::string> parse_xlsx_sheet(
    std::string_view xml, const std::vector<std::string>& shared, const ReadLimits& limits = {}, BookTally* book = nullptr);
// The .xls checks made in this process: a compound-file directory claiming a stream larger than the file
// (the refusal's text, nullopt when the file passes), and the reader program's framed answer as a workbook.
std::optional<std::string> xls_oversized_stream(const std::filesystem::path& path);
LoadedWorkbook parse_xls_answer(std::string_view answer, const ReadLimits& limits = {});
// Every table of an OpenDocument spreadsheet's content.xml.
std::expected<Workbook, SheetLoadError> parse_ods_content(std::string_view xml, const ReadLimits& limits = {});

}  // namespace velkor::office
