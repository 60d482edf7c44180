// The annotation file reader: accepted data is saved as text that reads back equal.

#include "annotation/types.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::annotation;
  auto parsed = parse_store_data(velkor::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const velkor::Json json = *parsed;
  auto again = parse_store_data(velkor::dump_pretty(json));
  FUZZ_CHECK(again.has_value(), "saved annotations do not read back");
  FUZZ_CHECK(*again == *parsed, "saved annotations read back different");
  return 0;
}
