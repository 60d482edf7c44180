// The responses-protocol decoder over whole replies: any body, read as an event stream and as a JSON
// document, is answered with well-formed events or an error, without fault. The first byte picks the
// options (cache-hit key, whether response.completed is required).

#include "fuzz_check.hpp"
#include "reply_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(input);
  llm::DecodeOptions options;
  if (choice & 1) options.cache_hit_field = "cached_tokens";
  options.require_completed = (choice & 2) != 0;
  fuzz::check_reply(TransportKind::Responses, input, true, options);
  fuzz::check_reply(TransportKind::Responses, input, false, options);
  return 0;
}
