// Legacy .xls workbooks, the part read in this process. FreeXL itself runs in the reader program, a child of
// its own (office/xls_child/); here the input is both the file the directory pre-check looks at and the
// framed answer the child writes back. Whatever the bytes: a refusal with a message, or sheets whose names
// and cells are UTF-8 and whose ranges keep to the limit, never a crash.

#include "fuzz_check.hpp"
#include "mem_file.hpp"
#include "office/spreadsheet.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  if (const velkor::fuzz::MemFile file(input); file.ok()) {
    const auto refused = velkor::office::xls_oversized_stream(file.path());
    FUZZ_CHECK(!refused || !refused->empty(), "a refusal without a message");
  }
  velkor::office::ReadLimits limits;
  limits.sheet_cells = 1 << 16;
  const auto book = velkor::office::parse_xls_answer(input, limits);
  if (!book) {
    FUZZ_CHECK(!book.error().message.empty(), "a failure without a message");
    return 0;
  }
  for (const auto& sheet : *book) {
    FUZZ_CHECK(velkor::is_valid_utf8(sheet.name), "a sheet name is not UTF-8");
    FUZZ_CHECK(sheet.rows.empty() || sheet.rows.size() * sheet.rows[0].size() <= limits.sheet_cells,
               "a sheet past the cell limit");
    for (const auto& row : sheet.rows) {
      for (const auto& cell : row) FUZZ_CHECK(velkor::is_valid_utf8(cell), "a cell is not UTF-8");
    }
  }
  return 0;
}
