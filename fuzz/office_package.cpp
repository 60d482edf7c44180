// Whole zip packages through every zip-based document reader, from an in-memory file: the readers must
// answer text or a message, never crash, and keep to their caps.

#include <string>

#include "fuzz_check.hpp"
#include "mem_file.hpp"
#include "office/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::office;
  const velkor::fuzz::MemFile file(velkor::fuzz::as_text(data, size));
  if (!file.ok()) return 0;
  const std::string path = file.path();
  ReadLimits limits;
  limits.member_bytes = 8 << 20;
  limits.archive_bytes = 32 << 20;
  limits.sheet_cells = 1 << 16;
  limits.book_cells = 1 << 18;
  limits.layout_bytes = 8 << 20;
  const detail::Source source{.file = path, .shown = path};
  for (auto* reader : {&detail::read_docx, &detail::read_pptx, &detail::read_ods}) {
    auto read = reader(source, limits);
    FUZZ_CHECK(read || !read.error().empty(), "a failure without a message");
  }
  auto xlsx = detail::read_xlsx(path, limits);
  FUZZ_CHECK(xlsx || !xlsx.error().empty(), "a failure without a message");
  auto odt = detail::read_odf_text(source, "odt", limits);
  FUZZ_CHECK(odt || !odt.error().empty(), "a failure without a message");
  return 0;
}
