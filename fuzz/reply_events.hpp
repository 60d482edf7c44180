#pragma once
// What the reply targets check of a decoded answer: whatever the body, an answer that was accepted is one
// a caller can use as it stands.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "utils/utf8.hpp"

namespace velkor::fuzz {

// Decodes `body` as `kind` and, when it was accepted, checks the events: text, reasoning and tool-call
// arguments are UTF-8 (they are shown or parsed), every tool call has a name and an id (its result is
// matched by id), and the answer ends with its only Done.
inline void check_reply(TransportKind kind, std::string_view body, bool event_stream,
                        llm::DecodeOptions options = {}) {
  const auto events = llm::decode_reply(kind, body, event_stream, std::move(options));
  if (!events) return;
  FUZZ_CHECK(!events->empty() && std::holds_alternative<stream::Done>(events->back()),
             "an accepted answer does not end with Done");
  for (std::size_t i = 0; i + 1 < events->size(); ++i) {
    const AssistantEvent& e = (*events)[i];
    FUZZ_CHECK(!std::holds_alternative<stream::Done>(e), "an answer holds more than one Done");
    FUZZ_CHECK(!std::holds_alternative<stream::Salvaged>(e) && !std::holds_alternative<stream::Restart>(e),
               "a whole body was decoded as a broken transfer");
    if (const auto* t = std::get_if<stream::TextDelta>(&e)) FUZZ_CHECK(is_valid_utf8(t->text), "text is not UTF-8");
    if (const auto* r = std::get_if<stream::Reasoning>(&e))
      FUZZ_CHECK(is_valid_utf8(r->text), "reasoning is not UTF-8");
    if (const auto* call = std::get_if<stream::ToolUse>(&e)) {
      FUZZ_CHECK(is_valid_utf8(call->arguments), "tool-call arguments are not UTF-8");
      FUZZ_CHECK(!call->name.empty() && !call->id.empty(), "a tool call without a name or an id");
    }
  }
}

}  // namespace velkor::fuzz
