// What an MCP server answers a tools/call: the step's text is taken from any response without failing
// other than with its own error, from its text items and the pictures it names.

#include "core/bounded_json.hpp"
#include "fuzz_check.hpp"
#include "wfengine/mcp_step.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto response = velkor::parse_json(velkor::fuzz::as_text(data, size));
  if (!response) return 0;
  auto text = velkor::wfengine::extract_mcp_content(*response);
  FUZZ_CHECK(text.has_value() || text.error().to_string().starts_with("Agent error: MCP "), "unexpected error kind");
  return 0;
}
