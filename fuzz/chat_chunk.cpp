// The chat-completions chunk reader, which reads a payload straight from its text: it accepts exactly the
// payloads a general JSON parser accepts (bytes that are not UTF-8 are carried inside string values, where
// a server may split a character between two events, and refused everywhere else, keys included), and for
// a plain single-choice chunk hands over the same text. The whole-reply decoder of the protocol takes the
// same input, as an event and as a document, without fault. The marks of the quoted words the decoder looks
// for are what a search of the text finds.

#include <string>

#include "core/bounded_json.hpp"
#include "core/strict_json.hpp"
#include "fuzz_check.hpp"
#include "llm/transports/chat_stream.hpp"
#include "reply_events.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

namespace {

class CollectingSink final : public velkor::llm::chat::ChunkSink {
 public:
  std::string text_seen;
  void finish_reason(std::string_view) override {}
  void reasoning(std::string_view) override {}
  void text(std::string_view fragment) override { text_seen.append(fragment); }
  void refusal(std::string_view) override {}
  void image(std::string_view) override {}
  void tool_calls(std::span<const velkor::llm::chat::ToolFragment>) override {}
  void message_reasoning(std::string_view) override {}
  void usage(const velkor::stream::Usage&) override {}
};

// Whether every key of the payload, with its carried bytes restored, is UTF-8: each key as the parser meets
// it, so a key inside a value a later duplicate key replaces counts too.
bool keys_are_text(std::string_view payload) {
  bool text = true;
  const auto parsed_whole = velkor::Json::parse(
      velkor::llm::carried_text(payload),
      [&](int, velkor::Json::parse_event_t event, velkor::Json& parsed) {
        if (event == velkor::Json::parse_event_t::key &&
            !velkor::is_valid_utf8(velkor::llm::restore_bytes(parsed.get_ref<const std::string&>()))) {
          text = false;
        }
        return true;
      },
      false);
  return text && !parsed_whole.is_discarded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view payload = fuzz::as_text(data, size);
  CollectingSink sink;
  const bool read = llm::chat::read_chunk(payload, "", sink);

  // The reference: the general parser over the payload with its stray bytes carried (the way the decoders
  // read a whole document), which also refuses nesting deeper than the chunk reader follows.
  const auto carried = llm::parse_provider_json(payload, "chunk");
  const bool reference = refuse_json_nul(payload) && carried && keys_are_text(payload);
  FUZZ_CHECK(read == reference, "the chunk reader and the JSON parser disagree on what is JSON");
  if (is_valid_utf8(payload)) {
    FUZZ_CHECK(read == parse_json(payload).has_value() || !json_depth_within(payload),
               "the chunk reader and the JSON parser disagree on a UTF-8 payload");
  }

  const auto unique = parse_json_unique_keys(payload);
  if (read && unique && unique->is_object()) {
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

  // The decoder's reader notes the quoted words its searches look for, in place of the searches.
  velkor::llm::chat::ChunkReader reader;
  FUZZ_CHECK(reader.read(payload, "") == read, "the chunk reader read otherwise in two steps");
  if (read) {
    FUZZ_CHECK(reader.marks().error == (payload.find("\"error\"") != std::string_view::npos), "the error mark differs from the search");
    FUZZ_CHECK(reader.marks().choices == (payload.find("\"choices\"") != std::string_view::npos),
               "the choices mark differs from the search");
  }

  const std::string event = "data: " + std::string(payload) + "\n\n";
  fuzz::check_reply(TransportKind::ChatCompletions, event, true);
  fuzz::check_reply(TransportKind::ChatCompletions, payload, false);
  return 0;
}
