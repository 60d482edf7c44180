// What an MCP server answers a tools/call and a tools/list: whatever the line holds, as far as it is JSON,
// the model's text is made of it without a crash and is valid UTF-8 (it goes into the conversation), and
// the sound clips handed on are well-formed data URLs. The
// line is read as the client reads it, so long and deeply nested lines reach the readers too.

#include <string>

#include "fuzz_check.hpp"
#include "mcp/tools.hpp"
#include "mcp/wire.hpp"
#include "tools/tool_def.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view line = fuzz::as_text(data, size);
  const auto message = mcp::read_wire_message(line);
  if (const auto* response = std::get_if<mcp::WireResponse>(&message)) {
    const std::string text = mcp::result_text(response->message);
    FUZZ_CHECK(is_valid_utf8(text), "the result text is not UTF-8");
    // What goes into a request as it is: data URLs of one plain type and nothing but Base64 after the comma.
    const auto clips = mcp::result_audio(response->message);
    FUZZ_CHECK(clips.size() <= mcp::kMaxResultAudio, "more clips than the bound");
    for (const auto& clip : clips) {
      FUZZ_CHECK(clip.starts_with("data:audio/"), "a clip that is no audio data URL");
      const auto comma = clip.find(',');
      FUZZ_CHECK(comma != std::string::npos && clip.find(',', comma + 1) == std::string::npos, "a clip with a stray comma");
      FUZZ_CHECK(clip.compare(comma - 7, 7, ";base64") == 0, "a clip type with parameters");
    }
    const auto defs = mcp::tool_defs(nullptr, "fuzz", response->message, std::chrono::milliseconds(1));
    for (const auto& def : defs) FUZZ_CHECK(is_valid_utf8(def.name), "a tool name is not UTF-8");
  }
  return 0;
}
