/*
 * Maps between the Mode enum and its text forms: one parser reports an unknown name as an error,
 * the other drops it, and the two name functions return a text for any value.
 */
#include "runtime/mode.hpp"

#include "text/unicode.hpp"

namespace velkor::runtime {

std::expected<Mode, std::string> parse_mode(std::string_view text) {
  const std::string lower = text::to_lower(text);
  if (lower == "leader" || lower == "l") return Mode::Leader;
  if (lower == "workflow" || lower == "wf") return Mode::Workflow;
  if (lower == "custom" || lower == "c") return Mode::Custom;
  return std::unexpected("unknown mode: " + lower);
}

std::optional<Mode> parse_optional_mode(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto mode = parse_mode(*text);
  if (!mode) return std::nullopt;
  return *mode;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Workflow: return "workflow";
    case Mode::Custom: return "custom";
    // Leader leaves the switch for the shared return, which also serves a value outside the enum.
    case Mode::Leader: break;
  }
  return "leader";
}

std::string_view mode_debug_name(Mode mode) {
  switch (mode) {
    case Mode::Workflow: return "Workflow";
    case Mode::Custom: return "Custom";
    case Mode::Leader: break;
  }
  return "Leader";
}

}  // namespace velkor::runtime
