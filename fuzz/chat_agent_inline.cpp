// A chat step's inline settings as a page sends them (a map, or the list of their values): the reader
// refuses the value or gives settings that, written, read back as the same settings.

#include "core/command_registry.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"
#include "wfengine/chat_agent_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::wfengine::ChatAgentInlineConfig;
  const velkor::Json j = velkor::Json::parse(velkor::fuzz::as_text(data, size), nullptr, false);
  if (j.is_discarded()) return 0;
  auto config = velkor::command_decode::decode<ChatAgentInlineConfig>(j);
  if (!config) return 0;
  const velkor::Json written = *config;
  FUZZ_CHECK(written.is_object(), "accepted settings are not written as a map");
  auto again = velkor::command_decode::decode<ChatAgentInlineConfig>(written);
  FUZZ_CHECK(again.has_value(), "written settings do not read back");
  FUZZ_CHECK(*again == *config, "written settings read back different");
  return 0;
}
