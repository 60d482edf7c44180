// The chat-completions chunk reader, which reads a payload straight from its text: it accepts exactly the
// payloads a general JSON parser accepts, and for a plain single-choice chunk hands over the same text.
// The whole-reply parsers of the protocol take the same input without fault.

#include <string>

#include "core/strict_json.hpp"
#include "fuzz_check.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/chat_stream.hpp"
#include "utils/json.hpp"

namespace {

class CollectingSink final : public velkor::llm::chat::ChunkSink {
 public:
  std::string text_seen;
  void finish_reason(std::string_view) override {}
  void reasoning(std::string_view) override {}
  void text(std::string_view fragment) override { text_seen.append(fragment); }
  void image(std::string_view) override {}
  void tool_calls(std::span<const velkor::llm::chat::ToolFragment>) override {}
  void message_reasoning(std::string_view) override {}
  void usage(const velkor::stream::Usage&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view payload = fuzz::as_text(data, size);
  CollectingSink sink;
  const bool read = llm::chat::read_chunk(payload, "", sink);
  const auto parsed = parse_json(payload);
  FUZZ_CHECK(read == parsed.has_value(), "the chunk reader and the JSON parser disagree on what is JSON");
  const auto unique = parse_json_unique_keys(payload);
  if (unique && unique->is_object()) {
    const auto choices = unique->find("choices");
    if (choices != unique->end() && choices->is_array() && choices->size() == 1 && (*choices)[0].is_object()) {
      const auto delta = (*choices)[0].find("delta");
      if (delta != (*choices)[0].end() && delta->is_object()) {
        const auto content = delta->find("content");
        if (content != delta->end() && content->is_string()) {
          FUZZ_CHECK(sink.text_seen == content->get<std::string>(), "the chunk reader read other text");
        }
      }
    }
  }
  (void)llm::chat::parse_non_streaming(payload, "");
  (void)llm::chat::parse_sse(payload, "");
  return 0;
}
