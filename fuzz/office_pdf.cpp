// PDF files as the Read tool meets them, through poppler's text layer.

#include "office_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkor::fuzz::check_office_read(data, size, &velkor::office::detail::read_pdf);
  return 0;
}
