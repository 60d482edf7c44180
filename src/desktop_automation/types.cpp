#include "desktop_automation/types.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "utils/hash.hpp"
#include "utils/overloaded.hpp"

namespace velkor::desktop_automation {

std::string_view display_name(ActionClass value) {
  static constexpr std::string_view kShown[] = {"NativeAction", "SetValue", "SetSecret", "PressKey",
                                                "Scroll",       "Wait",     "Control"};
  return kShown[static_cast<std::size_t>(value)];
}

std::string_view display_name(Verification value) {
  static constexpr std::string_view kShown[] = {"Achieved", "Progress", "NoChange", "Unexpected", "Unknown"};
  return kShown[static_cast<std::size_t>(value)];
}

ActionClass action_class(const CandidateKind& k) {
  return std::visit(
      Overloaded{[](const kind::SetValue&) { return ActionClass::SetValue; },
                 [](const kind::SetRangeValue&) { return ActionClass::SetValue; },
                 [](const kind::SetSecret&) { return ActionClass::SetSecret; },
                 [](const kind::PressKey&) { return ActionClass::PressKey; },
                 [](const kind::Scroll&) { return ActionClass::Scroll; },
                 [](const kind::Wait&) { return ActionClass::Wait; },
                 [](const kind::Done&) { return ActionClass::Control; },
                 [](const kind::AskUser&) { return ActionClass::Control; },
                 [](const kind::CannotProceed&) { return ActionClass::Control; },
                 [](const auto&) { return ActionClass::NativeAction; }},
      k);
}

ExecutionGrant interactive_grant(std::string app_id) {
  ExecutionGrant grant;
  grant.session_id = "interactive-workflow-session";
  grant.run_id = "current";
  grant.purpose = "interactive-semantic-desktop";
  grant.apps.push_back(std::move(app_id));
  for (std::size_t i = 0; i < std::size(EnumNames<ActionClass>::kNames); ++i)
    grant.action_classes.push_back(static_cast<ActionClass>(i));
  return grant;
}

std::string AutomationError::display() const {
  switch (kind_) {
    case Kind::ObservationFailed: return "observation failed: " + text_;
    case Kind::CandidateConstructionFailed: return "candidate construction failed: " + text_;
    case Kind::DecisionFailed: return "decision failed: " + text_;
    case Kind::UnknownCandidate: return "decision selected unknown candidate id '" + text_ + "'";
    case Kind::EnhancedUnavailable: return "enhanced mode is unavailable: " + text_;
    case Kind::ExecutionFailed: return "execution failed: " + text_;
    case Kind::VerificationFailed: return "verification failed: " + text_;
    case Kind::InvalidProtocolResponse: return "invalid protocol response: " + text_;
  }
  return text_;
}

std::string value_fingerprint(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("value:{:016x}", siphash13(bytes, 0, 0));
}

std::optional<std::string> range_value_fingerprint(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes no plus sign
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  char out[400];
  const auto written = std::to_chars(out, out + sizeof out, value, std::chars_format::fixed);
  if (written.ec != std::errc()) return std::nullopt;
  return value_fingerprint(std::string_view(out, static_cast<std::size_t>(written.ptr - out)));
}

}  // namespace velkor::desktop_automation
