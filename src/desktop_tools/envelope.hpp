#pragma once
// How a desktop tool's work becomes the call's outcome: a desktop answer ({"success": true, "result": ...}
// or {"success": false, "error": ...}) or a program-wide error turned into a tool result or an error text,
// and the encoded desktop action errors that tell a caller how far a failed action got. Pure functions.

#include <expected>
#include <string>
#include <string_view>

#include "desktop_automation/outcome.hpp"
#include "tools/tool_def.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_tools {

using desktop_automation::DispatchState;

// The output text of a successful answer: null empty; booleans and numbers as JSON; a string itself; an
// array one line per element; an object the first string among "message", "text" and "output", else up to
// three keys one "key: value" line each, else the whole object pretty-printed.
std::string render_desktop_output(const Json& value);

// An error: its display text. An answer whose "success" is exactly false: "Tool error: " and its "error"
// string (or "桌面操作失败"). Anything else: success with the rendered output and exit code 0.
tools::ToolOutcome wrap_desktop_result(Result<Json> outcome);

// The answer unchanged unless "success" is exactly false; then its error (or "桌面动作发送结果不明")
// encoded with dispatch state "unknown" unless it already is encoded.
std::expected<Json, std::string> ensure_dispatch_response(Json answer);

// A Tool error's inner text, any other error's display text, encoded with "unknown" unless already encoded.
std::string native_action_error(const VelkorError& error);

// The text encoded with `state` unless it already carries a desktop action error.
std::string action_error(DispatchState state, std::string_view text);

// After typed text: an error passes; an answer that fails its dispatch check becomes a "partial" error
// saying the text was typed.
std::expected<Json, std::string> after_typed_text(std::expected<Json, std::string> outcome);

}  // namespace velkor::desktop_tools
