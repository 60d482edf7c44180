// The agent's reading of a model reply: the collected stream events become content blocks (tool calls from
// the native channel, arguments parsed; tool calls written into the text as tagged JSON), the calls to run
// are taken from the blocks, and each streamed text piece is split into reasoning and answer text. None of
// it may crash or hang on what a model writes; every call handed on has arguments, every call found in
// the text a name.
//
// Input: records of a kind byte, a length byte and that many bytes (the event's text; a tool call's name,
// id and arguments are split from it at the first two 0x1F bytes); the bytes after the records are a reply
// text for the tagged-call reader.

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "agent/stream_processing.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

namespace {

std::string_view next_field(std::string_view& text) {
  const std::size_t cut = text.find('\x1F');
  const std::string_view field = text.substr(0, cut);
  text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const unsigned records = fuzz::take_choice(input) % 24;
  std::vector<AssistantEvent> events;
  for (unsigned r = 0; r < records && input.size() >= 2; ++r) {
    const unsigned char kind = fuzz::take_choice(input);
    const std::size_t wanted = fuzz::take_choice(input);  // taken before the size is read
    const std::size_t length = std::min(wanted, input.size());
    std::string_view body = input.substr(0, length);
    input.remove_prefix(length);
    switch (kind % 7) {
      case 0: events.emplace_back(stream::TextDelta{std::string(body)}); break;
      case 1: events.emplace_back(stream::Reasoning{std::string(body)}); break;
      case 2: {
        const std::string name(next_field(body));
        const std::string id(next_field(body));
        events.emplace_back(stream::ToolUse{id, name, std::string(body)});
        break;
      }
      case 3: events.emplace_back(stream::Usage{kind, static_cast<std::uint32_t>(length), 1}); break;
      case 4: events.emplace_back(stream::Done{static_cast<stream::FinishReason>((kind >> 3) % 5)}); break;
      case 5: events.emplace_back(stream::Cancelled{}); break;
      default: events.emplace_back(stream::ImageUrl{std::string(body)}); break;
    }
  }
  const std::array<std::string, 2> tags = {"function_call", "minimax:tool_call"};
  const auto reply = agent::process_events(std::move(events), tags);
  // A nameless native call is the decoders' to drop; here the calls to run only need their arguments.
  for (const auto& call : agent::extract_tool_calls(reply.blocks))
    FUZZ_CHECK(!call.arguments.is_null(), "a tool call to run without arguments");

  const auto found = agent::extract_tool_calls_from_text_with_tags(input, tags);
  FUZZ_CHECK(found.text.size() <= input.size(), "the text grew when calls were taken out");
  for (const auto& call : found.calls) FUZZ_CHECK(!call.name.empty(), "a text tool call without a name");

  // The same text streamed in pieces of the length the first byte chose.
  std::atomic<std::uint32_t> depth{0};
  const std::size_t piece = 1 + (input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 16);
  for (std::size_t at = 0; at < input.size(); at += piece)
    (void)agent::route_stream_text_delta(input.substr(at, piece), depth, tags, nullptr, false);
  return 0;
}
