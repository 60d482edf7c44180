// The spreadsheet XML readers: xlsx shared strings and worksheets (the two parts split at the first NUL
// byte) and OpenDocument spreadsheet content. Every sheet read is a rectangle within the cell cap.

#include <cstring>

#include "fuzz_check.hpp"
#include "office/spreadsheet.hpp"

namespace {

void check_rows(const std::vector<std::vector<std::string>>& rows, const velkor::office::ReadLimits& limits) {
  if (rows.empty()) return;
  FUZZ_CHECK(rows.size() * rows[0].size() <= limits.sheet_cells, "used range over the cell cap");
  for (const auto& row : rows) FUZZ_CHECK(row.size() == rows[0].size(), "rows of one sheet differ in width");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::office;
  std::string_view input = velkor::fuzz::as_text(data, size);
  ReadLimits limits;
  limits.sheet_cells = 1 << 16;
  if (velkor::fuzz::take_choice(input) % 2 == 0) {
    const std::size_t split = input.find('\0');
    const std::string_view strings_xml = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
    const std::string_view sheet_xml = split == std::string_view::npos ? input : input.substr(split + 1);
    std::vector<std::string> shared;
    if (auto parsed = parse_shared_strings(strings_xml)) shared = std::move(*parsed);
    if (auto rows = parse_xlsx_sheet(sheet_xml, shared, limits)) check_rows(*rows, limits);
  } else if (auto book = parse_ods_content(input, limits)) {
    for (const Sheet& sheet : *book) check_rows(sheet.rows, limits);
  }
  return 0;
}
