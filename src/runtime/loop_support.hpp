#pragma once
// Small pieces the agent loops (leader, workflow designer and sub-agent) share: durations, saturating
// counters, the user's answer as the JSON text the model reads, and the cut of tool results. Internal to the
// runtime.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "agent/events.hpp"
#include "agent/pending_requests.hpp"
#include "core/bounded_json.hpp"
#include "core/tool_types.hpp"
#include "text/truncate.hpp"
#include "text/unicode.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::runtime {

// What the model reads of one tool result at most (truncate_tool_output's limit).
inline constexpr std::size_t kToolResultLimit = 8000;

// The cut a tool's declaration names, as the truncation reads it.
inline text::OutputRule output_rule(const tools::ToolDeclaration& declared) {
  using Cut = text::OutputRule::Cut;
  switch (declared.output) {
    case tools::OutputCut::Limit: return {.cut = Cut::Limit, .limit = declared.output_limit};
    case tools::OutputCut::Whole: return {.cut = Cut::Whole, .limit = 0};
    case tools::OutputCut::WholeWhenJson: return {.cut = Cut::WholeWhenJson, .limit = 0};
    case tools::OutputCut::HeadAndTail: return {.cut = Cut::HeadAndTail, .limit = declared.output_limit};
  }
  return {.cut = Cut::Limit, .limit = 0};
}

inline std::uint64_t elapsed_ms(Clock::Steady::time_point from, Clock::Steady::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

inline std::uint32_t cap32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The text the model reads of a tool result given as plain text. A failed call that printed something
// says why in its error (a command's error stream, the notice of a time-out or a cancellation): the model
// reads both, or it would see the output alone. The error comes first, so that cutting a long output to
// the model's limit never cuts it away.
inline std::string with_error_first(const ToolResult& result, std::string text) {
  if (!result.success && result.output && !text::trim(*result.output).empty() && result.error && !text::trim(*result.error).empty()) {
    text = *result.error + (result.error->ends_with('\n') ? "\n" : "\n\n") + text;
  }
  return text;
}

// The user's answer as the model reads it: typed text as the user typed it (a number keeps its digits, a
// path its backslashes); the JSON a capture or a form answers with compacted, anything else there as a
// string literal.
inline std::string answer_for_model(std::string_view input_type, std::string answer) {
  if (agent::typed_input(input_type.empty() ? std::string_view("text") : input_type)) return answer;
  if (auto parsed = parse_json(answer)) return dump_compact(*parsed);
  return Json(answer).dump();
}

// The tool_call_end of a call that did not run (refused by the security gate or a hook, or settled before it
// ran): nothing to preview, the reason as its error.
inline agent::events::ToolCallEnd refused_call_end(const ToolCall& call, std::optional<std::string> error, bool from_task) {
  return agent::events::ToolCallEnd{.call_id = call.id,
                                    .tool_name = call.name,
                                    .success = false,
                                    .duration_ms = 0,
                                    .output_preview = {},
                                    .output_full_size = 0,
                                    .is_truncated = false,
                                    .error = std::move(error),
                                    .from_task = from_task};
}

}  // namespace velkor::runtime
