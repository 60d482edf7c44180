/*
 * Turns desktop answers and errors into what a caller receives, along two paths. Results are
 * rendered to plain text for the model, while input steps pass a dispatch check whose failures
 * become error text encoded with how far the action got. Both paths share one test for a failed
 * answer. An error that is already encoded keeps its state, except that a failure after typed text
 * is wrapped in a new partial record.
 */
#include "core/texts.hpp"
#include "desktop_tools/envelope.hpp"

namespace velkor::desktop_tools {
namespace {

using desktop_automation::encode_unless_carried;

// A missing "success", a null or the string "false" does not count as failure, so such an answer
// goes on as a success.
bool success_is_false(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && !it->get<bool>();
}

// Needs an object: both callers ask success_is_false first, which rejects everything else.
std::string error_text_or(const Json& answer, std::string_view fallback) {
  auto it = answer.find("error");
  if (it != answer.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// Strings go in bare, since dump would add quotes and escape their line breaks.
std::string line_value(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::string render_desktop_output(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += '\n';
      out += line_value(value[i]);
    }
    return out;
  }
  if (value.is_object()) {
    for (const char* key : {"message", "text", "output"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    // {"x": 5, "y": 7} gives the lines "x: 5" and "y: 7"; a fourth key switches to indented JSON.
    if (value.size() >= 4) return value.dump(2);
    std::string out;
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += '\n';
      first = false;
      out += key + ": " + line_value(item);
    }
    return out;
  }
  return value.dump();
}

tools::ToolOutcome wrap_desktop_result(Result<Json> outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  if (success_is_false(*outcome)) return std::unexpected("Tool error: " + error_text_or(*outcome, text_pattern(TextCode::DeskActionFailed)));
  return ToolResult{.success = true, .output = render_desktop_output(*outcome), .error = std::nullopt, .exit_code = 0};
}

std::expected<Json, std::string> ensure_dispatch_response(Json answer) {
  if (!success_is_false(answer)) return answer;
  // Unknown rather than not sent, because the input may have taken effect before the failure was
  // reported.
  return std::unexpected(encode_unless_carried(error_text_or(answer, text_pattern(TextCode::DeskActionOutcomeUnknown)), DispatchState::Unknown));
}

std::string native_action_error(const VelkorError& error) {
  const std::string text = error.kind() == VelkorError::Kind::Tool ? error.detail() : error.to_string();
  return encode_unless_carried(text, DispatchState::Unknown);
}

std::string action_error(DispatchState state, std::string_view text) { return encode_unless_carried(text, state); }

std::expected<Json, std::string> after_typed_text(std::expected<Json, std::string> outcome) {
  if (!outcome) return outcome;
  auto checked = ensure_dispatch_response(std::move(*outcome));
  if (checked) return checked;
  // The inner text is already encoded: the outer record carries it whole as its message.
  return std::unexpected(desktop_automation::DesktopActionError::encode(DispatchState::Partial, render(TextCode::DeskTextTypedThen, {checked.error()})));
}

}  // namespace velkor::desktop_tools
