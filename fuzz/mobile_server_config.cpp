// The phone server's settings file reader: an accepted file is written as text that reads back equal.

#include "fuzz_check.hpp"
#include "mobile/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::mobile;
  auto parsed = parse_config(velkor::fuzz::as_text(data, size));
  if (!parsed) return 0;
  auto again = parse_config(render_config(*parsed));
  FUZZ_CHECK(again.has_value(), "a written settings file does not read back");
  FUZZ_CHECK(*again == *parsed, "a written settings file reads back different");
  return 0;
}
