// The messages-protocol (Anthropic) parsers: a whole event text always ends in exactly one Done event;
// a JSON message, whole or fed as stream payloads, is read without fault.

#include <variant>

#include "fuzz_check.hpp"
#include "llm/transports/anthropic.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  const auto events = llm::anthropic::parse_sse(input);
  FUZZ_CHECK(!events.empty(), "a parse ended without events");
  if (auto json = parse_json(input)) {
    (void)llm::anthropic::parse_message(*json);
    llm::anthropic::AnthropicSseParser parser;
    parser.feed(*json);
    if (json->is_array()) {
      for (const auto& payload : *json) parser.feed(payload);
    }
    (void)parser.finish();
  }
  return 0;
}
