// relay_client.json's strict reader: an accepted file is written as text that reads back equal.

#include "fuzz_check.hpp"
#include "relay/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::relay;
  auto parsed = parse_config(velkor::fuzz::as_text(data, size));
  if (!parsed) return 0;
  auto again = parse_config(render_config(*parsed));
  FUZZ_CHECK(again.has_value(), "a written relay configuration does not read back");
  FUZZ_CHECK(*again == *parsed, "a written relay configuration reads back different");
  return 0;
}
