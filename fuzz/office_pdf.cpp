// PDF files as the Read tool meets them: whatever the bytes, the reader answers the text layer or a
// message, never crashes, and its text is valid UTF-8.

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
  limits.pdf_bytes = 8 << 20;
  const auto read = office::detail::read_pdf(file.path(), limits);
  FUZZ_CHECK(read || !read.error().empty(), "a failure without a message");
  if (read) FUZZ_CHECK(is_valid_utf8(read->text), "the text is not UTF-8");
  return 0;
}
