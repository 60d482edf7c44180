// Tool error texts as a workflow's tool step reads them: the exit code a failure reports and a desktop
// action's failure record. Neither reader may crash; an exit code is only found after one of its words.

#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "workflow/step_kinds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  if (velkor::workflow::parse_exit_code_from_tool_error(input)) {
    std::string lower(input);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    FUZZ_CHECK(lower.find("exit code:") != std::string::npos || lower.find("exit_code:") != std::string::npos ||
                   lower.find("exitcode:") != std::string::npos,
               "an exit code without the words that introduce it");
  }
  if (auto desktop = velkor::workflow::decode_desktop_action_error(input)) {
    FUZZ_CHECK(input.starts_with("desktop_action_result:"), "a desktop error without its prefix");
  }
  return 0;
}
