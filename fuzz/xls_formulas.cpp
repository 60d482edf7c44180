// The .xls reader program's reader of formula results and stored constants, on the bytes of a Workbook
// stream. Whatever they hold: sheet names and texts in UTF-8, each kind sorted one per cell within the cap,
// only values a cell can hold (constants are never texts), and every sheet offset scanned, however many
// point at the same records, in bounded time.

#include <cmath>
#include <vector>

#include "fuzz_check.hpp"
#include "office/xls_child/formula_results.hpp"
#include "utils/utf8.hpp"

namespace {

using velkor::office::biff::FormulaResult;

void check_xls_cells(const std::vector<FormulaResult>& results, std::size_t cap, bool stored) {
  FUZZ_CHECK(results.size() <= cap, "more results than asked for");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FormulaResult& r = results[i];
    if (i > 0) {
      const FormulaResult& p = results[i - 1];
      FUZZ_CHECK(p.row < r.row || (p.row == r.row && p.col < r.col), "results out of order or repeated");
    }
    switch (r.kind) {
      case FormulaResult::Kind::Number: FUZZ_CHECK(std::isfinite(r.number), "a number that is not finite"); break;
      case FormulaResult::Kind::Text:
        FUZZ_CHECK(!stored, "a stored constant that is a text");
        FUZZ_CHECK(!r.text.empty() && velkor::is_valid_utf8(r.text), "a text empty or not UTF-8");
        break;
      case FormulaResult::Kind::Boolean: FUZZ_CHECK(r.code <= 1, "a boolean that is neither"); break;
      case FormulaResult::Kind::Error: {
        using namespace velkor::office::biff;
        const std::uint8_t known[] = {kErrorNull, kErrorDivZero, kErrorValue, kErrorRef,
                                      kErrorName, kErrorNum,     kErrorNa,    kErrorGettingData};
        bool found = false;
        for (const auto k : known) found = found || k == r.code;
        FUZZ_CHECK(found, "an error code no cell holds");
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  velkor::office::biff::WorkbookStream stream(input);
  constexpr std::size_t kMaxResults = 256;
  for (const auto& sheet : stream.sheets()) {
    FUZZ_CHECK(velkor::is_valid_utf8(sheet.name), "a sheet name is not UTF-8");
    const auto cells = stream.sheet_cells(sheet.offset, kMaxResults);
    check_xls_cells(cells.formulas, kMaxResults, false);
    check_xls_cells(cells.stored, kMaxResults, true);
  }
  return 0;
}
