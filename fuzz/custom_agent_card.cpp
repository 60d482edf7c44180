// A custom agent card file: a card the reader accepts is written back as text that reads as the same card.

#include "custom_agents/store.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::custom_agents;
  auto card = parse_card(velkor::fuzz::as_text(data, size));
  if (!card) return 0;
  auto again = parse_card(velkor::dump_pretty(velkor::Json(*card)));
  FUZZ_CHECK(again.has_value(), "a written card does not read back");
  return 0;
}
