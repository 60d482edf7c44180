#include "desktop_automation/expectation.hpp"

#include <algorithm>

#include "utils/utf8.hpp"

namespace velkor::desktop_automation {
namespace {

bool is_window_condition(StateCondition c) {
  return c == StateCondition::WindowExists || c == StateCondition::WindowAbsent;
}

StateStatus judged(bool holds) { return holds ? StateStatus::Satisfied : StateStatus::Unsatisfied; }

StateStatus reported_state(const std::optional<bool>& state, bool expected) {
  if (!state) return StateStatus::Unknown;
  return judged(*state == expected);
}

// A numeric range element's fingerprint is taken of its value's canonical number text, so the expected text
// is brought to that form first; one that is no finite number never matches.
StateStatus value_status(const DesktopExpectation& e, const UiNode& node) {
  if (node.value_protected || !node.value || !e.value) return StateStatus::Unknown;
  const bool range = std::ranges::find(node.supported_actions, NativeAction::SetRangeValue) !=
                     node.supported_actions.end();
  if (!range) return judged(value_fingerprint(*e.value) == *node.value);
  const auto canonical = canonical_number_text(*e.value);
  if (!canonical) return StateStatus::Unsatisfied;
  return judged(value_fingerprint(*canonical) == *node.value);
}

}  // namespace

std::expected<void, std::string> validate(const DesktopExpectation& e) {
  if (trim_white_space(e.locator.app_id).empty() || e.timeout_ms > kMaxExpectationTimeoutMs ||
      e.stable_samples < 1 || e.stable_samples > 5) {
    return std::unexpected(std::string(kExpectationRangeInvalid));
  }
  if (is_window_condition(e.condition)) return {};
  if (e.condition == StateCondition::ValueEquals && !e.value) return std::unexpected(std::string(kValueEqualsNeedsValue));
  const SemanticLocator& l = e.locator;
  if (!l.role && !l.automation_id && !l.accessible_name) return std::unexpected(std::string(kElementNeedsLocator));
  return {};
}

StateStatus evaluate(const DesktopExpectation& e, const Observation& observation,
                     std::span<const UiNode* const> matched) {
  const SemanticLocator& l = e.locator;
  if (observation.app.id != l.app_id) return StateStatus::Unknown;
  if (l.window_id && *l.window_id != observation.window.id) return StateStatus::Unknown;
  const bool title_differs = l.window_title && *l.window_title != observation.window.title;
  if (e.condition == StateCondition::WindowExists) return title_differs ? StateStatus::Unknown : StateStatus::Satisfied;
  if (e.condition == StateCondition::WindowAbsent) return StateStatus::Unknown;
  if (title_differs || matched.size() > 1) return StateStatus::Unknown;
  if (matched.empty()) {
    if (observation.incomplete) return StateStatus::Unknown;
    return judged(e.condition == StateCondition::Absent);
  }
  const UiNode& node = *matched.front();
  switch (e.condition) {
    case StateCondition::Exists: return StateStatus::Satisfied;
    case StateCondition::Absent: return StateStatus::Unsatisfied;
    case StateCondition::Focused: return judged(node.focused == e.expected);
    case StateCondition::Checked: return reported_state(node.checked, e.expected);
    case StateCondition::Selected: return reported_state(node.selected, e.expected);
    case StateCondition::Expanded: return reported_state(node.expanded, e.expected);
    case StateCondition::ValueEquals: return value_status(e, node);
    case StateCondition::WindowExists:
    case StateCondition::WindowAbsent: break;
  }
  return StateStatus::Unknown;
}

}  // namespace velkor::desktop_automation
