// Model-text cleaning: the single-scan splitter gives what the reference splitter (the former search-anew
// one, kept beside the tests) gives; removals never grow the text; a stream cut anywhere into two deltas
// is handled without fault.

#include <atomic>

#include "fuzz_check.hpp"
#include "text/model_text.hpp"
#include "text/model_text_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::text;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);

  const ThinkSplit fast = extract_think_blocks(input);
  const ThinkSplit slow = reference::extract_think_blocks(input);
  FUZZ_CHECK(fast.visible == slow.visible, "visible text differs from the reference");
  FUZZ_CHECK(fast.reasoning == slow.reasoning, "reasoning differs from the reference");
  FUZZ_CHECK(fast.visible.size() + fast.reasoning.size() <= input.size(), "splitting grew the text");

  const std::uint32_t depth = 1 + choice % 4;
  const ThinkScan a = scan_think_with_depth(input, depth);
  const ThinkScan b = reference::scan_think_with_depth(input, depth);
  FUZZ_CHECK(a.rest == b.rest && a.reasoning == b.reasoning && a.depth == b.depth, "depth scan differs from the reference");

  FUZZ_CHECK(strip_think_tags(input).size() <= input.size(), "stripping grew the text");
  FUZZ_CHECK(strip_tool_xml_tags(input).size() <= input.size(), "stripping grew the text");
  const std::string extra[] = {"call"};
  FUZZ_CHECK(clean_tag_remnants(input, extra).size() <= input.size(), "cleaning grew the text");

  const std::size_t cut = input.empty() ? 0 : choice % (input.size() + 1);
  std::atomic<std::uint32_t> stream_depth{0};
  (void)process_text_delta(input.substr(0, cut), stream_depth, extra);
  (void)process_text_delta(input.substr(cut), stream_depth, extra);
  return 0;
}
