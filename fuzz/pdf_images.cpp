// Image files as the tools page hands them to the images-to-PDF command: a JPEG's markers read for its
// colour model and its bytes kept, any other picture decoded. Whatever the bytes, the command answers a
// value or a message, never crashes, and the PDF it writes loads again.

#include "fuzz_check.hpp"
#include "pdf/pdf_edit.hpp"
#include "pdf/pdf_text.hpp"
#include "temp_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = velkor::fuzz::input_file("in.jpg", data, size).string();
  const std::string output = (velkor::fuzz::temp_folder() / "images.pdf").string();
  const auto result = velkor::pdf::pdf_images_to_pdf({input}, output);
  FUZZ_CHECK(result || !result.error().empty(), "a failure without a message");
  if (result) FUZZ_CHECK(velkor::pdf::pdf_page_count(output).has_value(), "the output does not load again");
  return 0;
}
