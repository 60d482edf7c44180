// Legacy .xls workbooks as the Read tool meets them: whatever the bytes, the reader answers a markdown
// table or a message, never crashes, keeps to the cell cap, and its text is valid UTF-8.

#include <string>

#include "fuzz_check.hpp"
#include "mem_file.hpp"
#include "office/readers.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const fuzz::MemFile file(fuzz::as_text(data, size));
  if (!file.ok()) return 0;
  office::ReadLimits limits;
  limits.member_bytes = 8 << 20;
  limits.sheet_cells = 1 << 16;
  const auto read = office::detail::read_xls(file.path(), limits);
  FUZZ_CHECK(read || !read.error().empty(), "a failure without a message");
  if (read) FUZZ_CHECK(is_valid_utf8(read->text), "the text is not UTF-8");
  return 0;
}
