#pragma once
// Turning a streamed model answer into what the loops work with. While the stream runs, each text piece
// is split into reasoning (written in think tags) and answer text and published as llm_text_delta events;
// when it has ended, the collected events become the reply's content blocks (text with reasoning, and
// tool calls from the native channel or written into the text as tagged JSON) plus the token usage.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "llm/assistant_event.hpp"
#include "core/tool_types.hpp"
#include "session/types.hpp"
#include "utils/json.hpp"

namespace velkor::agent {

struct ProcessEventsResult {
  std::vector<session::ContentBlock> blocks;  // in the order they were completed
  std::optional<stream::Usage> usage;         // the last usage event, if any
  std::optional<stream::FinishReason> finish;  // why the answer ended, when it ended (not cancelled)
};

// A tool call found in answer text, numbered within the text ("text-call-1", ...); it becomes a tool-use
// block under an id of its own (process_events).
struct TextToolCall {
  std::string id;
  std::string name;
  Json input;
  bool operator==(const TextToolCall&) const = default;
};

struct TextToolCallExtraction {
  std::string text;  // what is left, trimmed
  std::vector<TextToolCall> calls;
};

// Builds the reply from the collected events. `extra_tags` are the provider's own tool-call tag names,
// looked for after "tool_call". Text, reasoning and a native call that no end-of-message or cancelled
// event completed are dropped. A native fragment that opens a call without an id gets a fresh one, so
// two calls of a reply never share an id; a call written in the text gets "text-call-" and a fresh UUID,
// so it shares none with another answer's either.
ProcessEventsResult process_events(std::vector<AssistantEvent> events, std::span<const std::string> extra_tags);

// The tool calls to run: tool-use blocks with a non-null input, a repeat of the same name and arguments
// in one reply kept once.
std::vector<ToolCall> extract_tool_calls(std::span<const session::ContentBlock> blocks);

// Finds calls written as <tag>{"name": ..., "arguments": ...}</tag> for "tool_call" and then each extra
// tag name, and removes every closed block of those tags from the text, call or not.
TextToolCallExtraction extract_tool_calls_from_text_with_tags(std::string_view text,
                                                              std::span<const std::string> extra_tags);

// Publishes one streamed text piece: reasoning first (is_thinking), then the visible answer text.
// `think_depth` carries the think-tag nesting across the pieces of one stream. True when answer text
// was emitted; always false without an emitter.
bool route_stream_text_delta(std::string_view delta, std::atomic<std::uint32_t>& think_depth,
                             std::span<const std::string> extra_tags, EventEmitter* emitter, bool from_task);

// Publishes a pending line break as answer text.
void emit_text_break(EventEmitter* emitter, bool from_task);

}  // namespace velkor::agent
