// Legacy .xls workbooks as the Read tool meets them, as a markdown table.

#include "office_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkor::fuzz::check_office_read(data, size, &velkor::office::detail::read_xls);
  return 0;
}
