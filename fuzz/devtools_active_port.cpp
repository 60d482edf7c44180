// The DevToolsActivePort file a browser leaves in its profile: any text gives a port within range (or none)
// and a WebSocket path without surrounding white space (or none).

#include "browser/devtools_port.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto input = fuzz::as_text(data, size);
  const auto parsed = browser::parse_devtools_active_port(input);
  if (parsed.ws_path) {
    FUZZ_CHECK(!parsed.ws_path->empty(), "an empty path");
    FUZZ_CHECK(trim_white_space(*parsed.ws_path) == *parsed.ws_path, "a path with white space around it");
    FUZZ_CHECK(parsed.ws_path->find('\n') == std::string::npos, "a path across lines");
  }
  if (parsed.port) {
    const auto again = browser::parse_port_text(std::to_string(*parsed.port));
    FUZZ_CHECK(again == parsed.port, "a port that does not read back");
  }
  return 0;
}
