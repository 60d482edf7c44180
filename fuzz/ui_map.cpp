// The UI-map file reader on any file text: it never fails badly, and a map it reads, written back, reads
// as the same map.

#include "agent_tools/ui_maps.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::agent_tools::ui_maps;
  auto map = parse_ui_map(velkor::fuzz::as_text(data, size));
  if (!map) return 0;
  auto again = parse_ui_map(velkor::dump_pretty(to_json(*map)));
  FUZZ_CHECK(again.has_value(), "a written map does not read back");
  FUZZ_CHECK(*again == *map, "a written map reads back changed");
  return 0;
}
