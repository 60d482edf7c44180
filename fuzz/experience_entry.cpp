// The experience library's entry reader on any file text: it never fails badly, and an entry it reads,
// written back, reads as the same entry.

#include "agent_tools/experience_library.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::agent_tools;
  auto entry = parse_experience_entry(velkor::fuzz::as_text(data, size));
  if (!entry) return 0;
  auto again = parse_experience_entry(velkor::dump_pretty(to_json(*entry)));
  FUZZ_CHECK(again.has_value(), "a written entry does not read back");
  FUZZ_CHECK(*again == *entry, "a written entry reads back changed");
  return 0;
}
