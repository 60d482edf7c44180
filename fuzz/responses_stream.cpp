// The responses-protocol event parser: any event text, pushed whole or in two pieces cut anywhere, is
// answered with events or an error, without fault.

#include "fuzz_check.hpp"
#include "llm/transports/responses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::llm::responses::ResponsesStreamParser;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  auto whole = ResponsesStreamParser::with_cache_hit_field("cached_tokens");
  (void)whole.push_sse_text(input);
  const std::size_t cut = input.empty() ? 0 : choice % (input.size() + 1);
  auto pieces = ResponsesStreamParser::with_cache_hit_field("");
  (void)pieces.push_sse_text(input.substr(0, cut));
  (void)pieces.push_sse_text(input.substr(cut));
  return 0;
}
