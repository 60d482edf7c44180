// PDF files as the tools page hands them to the PDF commands: loaded by qpdf, walked, turned, cut,
// recompressed, joined and read. Whatever the bytes, every command answers a value or a message, never
// crashes, and what it writes loads again.

#include "fuzz_check.hpp"
#include "mem_file.hpp"
#include "pdf/pdf_edit.hpp"
#include "pdf/pdf_text.hpp"
#include "temp_folder.hpp"

namespace {

void check(const velkor::pdf::PdfResult& result, const std::string& output) {
  FUZZ_CHECK(result || !result.error().empty(), "a failure without a message");
  if (result) FUZZ_CHECK(velkor::pdf::pdf_page_count(output).has_value(), "the output does not load again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velkor::fuzz::MemFile file(velkor::fuzz::as_text(data, size));
  if (!file.ok()) return 0;
  const std::string input = file.path();
  const std::string output = (velkor::fuzz::temp_folder() / "out.pdf").string();
  check(velkor::pdf::pdf_rotate(input, output, 90, std::nullopt), output);
  check(velkor::pdf::pdf_extract_pages(input, {1}, output), output);
  check(velkor::pdf::pdf_compress(input, output), output);
  check(velkor::pdf::pdf_merge({input, input}, output), output);
  auto text = velkor::pdf::pdf_extract_text(input, 5, {});
  FUZZ_CHECK(text || !text.error().empty(), "a failure without a message");
  return 0;
}
