// A saved chat-agent profile file: a profile the reader accepts is written back as text that reads as the
// same profile.

#include "fuzz_check.hpp"
#include "wfengine/chat_agents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::wfengine;
  auto profile = parse_chat_agent_text(velkor::fuzz::as_text(data, size), 15);
  if (!profile) return 0;
  auto again = parse_chat_agent_text(velkor::dump_pretty(velkor::Json(*profile)), 3);
  FUZZ_CHECK(again.has_value(), "a written profile does not read back");
  FUZZ_CHECK(*again == *profile, "a written profile reads back different");
  return 0;
}
