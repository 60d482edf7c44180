#pragma once
// The cached results of formula cells, read from a BIFF8 Workbook stream. FreeXL reads every other cell of
// a legacy workbook but leaves formula cells empty, while the file keeps what each formula last computed:
// a number in the FORMULA record itself, or a marker there and the text in the STRING record after it.
// The stream is outside input: every record is bounds-checked, and the records scanned over all sheets are
// bounded by a multiple of the stream's size, however the sheet offsets point.
// Built into the reader program (velkor-xls-reader) and its tests; it uses nothing of ours.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::office::biff {

// A sheet as the workbook globals list it (BOUNDSHEET).
struct SheetEntry {
  std::uint32_t offset = 0;  // of the sheet's BOF record in the stream
  std::string name;          // UTF-8
};

struct FormulaResult {
  enum class Kind : std::uint8_t { Number, Text, Boolean, Error };
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  Kind kind = Kind::Number;
  double number = 0;      // Number: always finite
  std::uint8_t code = 0;  // Boolean: 0 or 1; Error: one of the error codes below
  std::string text;       // Text: UTF-8, never empty
};

// The error values a cell can hold, by their BIFF codes.
inline constexpr std::uint8_t kErrorNull = 0x00;
inline constexpr std::uint8_t kErrorDivZero = 0x07;
inline constexpr std::uint8_t kErrorValue = 0x0F;
inline constexpr std::uint8_t kErrorRef = 0x17;
inline constexpr std::uint8_t kErrorName = 0x1D;
inline constexpr std::uint8_t kErrorNum = 0x24;
inline constexpr std::uint8_t kErrorNa = 0x2A;
inline constexpr std::uint8_t kErrorGettingData = 0x2B;  // an external value still being fetched

// What one worksheet's records hold beyond what FreeXL gives right. `stored`: the constants of BOOLERR
// records (booleans and error values, which FreeXL reads as the integers 0, 1 or the error's code) and the
// numbers of NUMBER, RK and MULRK records (which FreeXL turns into calendar texts when their format is a
// date or time one; the cell text is the serial number as stored, whichever date system the book uses).
struct SheetCells {
  std::vector<FormulaResult> formulas;
  std::vector<FormulaResult> stored;  // Kind Number, Boolean or Error
};

class WorkbookStream {
 public:
  // `bytes` must outlive this object.
  explicit WorkbookStream(std::string_view bytes);

  // The sheets of the globals in their order; none when the stream is not BIFF8 or is encrypted (FILEPASS),
  // which leaves formula cells as FreeXL gives them.
  const std::vector<SheetEntry>& sheets() const { return sheets_; }

  // The formula cells of the worksheet whose BOF lies at `offset` that cached a value (an empty text is no
  // value), sorted by row then column, one per cell (the first record of a cell wins), at most
  // `max_results` of them. Nothing when no BIFF8 worksheet starts there; what was read before a damaged or
  // truncated record, or before the scanning budget ran out.
  std::vector<FormulaResult> formula_results(std::uint32_t offset, std::size_t max_results);
  // Both kinds of the worksheet at `offset` in one scan, each sorted and bounded in the same way.
  SheetCells sheet_cells(std::uint32_t offset, std::size_t max_results);

 private:
  std::string_view bytes_;
  std::vector<SheetEntry> sheets_;
  std::uint64_t budget_;  // record bytes left to scan, over all sheets
};

}  // namespace velkor::office::biff
