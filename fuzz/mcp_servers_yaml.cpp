// The MCP server lists (servers.yaml, servers.local.yaml): any text gives a configuration or an error
// text, never a crash or an exception; reading is deterministic, and an error text is never empty.

#include "fuzz_check.hpp"
#include "mcp/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  const auto first = mcp::parse_config_text(text);
  const auto second = mcp::parse_config_text(text);
  FUZZ_CHECK(first.has_value() == second.has_value(), "the same text read two ways");
  if (first) {
    FUZZ_CHECK(first->servers.size() == second->servers.size(), "the same text gave different servers");
    for (const auto& [name, server] : first->servers) {
      FUZZ_CHECK(second->servers.count(name) == 1 && second->servers.at(name) == server, "a server read two ways");
    }
    (void)mcp::quoted_name_list(*first);
  } else {
    FUZZ_CHECK(!first.error().empty(), "an empty error text");
  }
  return 0;
}
