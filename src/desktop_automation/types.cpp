/*
 * Turns plain automation values into the forms that are shown, granted or compared: message names,
 * action classes, error texts and value fingerprints. Enumeration values index the name tables, so
 * table and declaration order must agree. Numeric text is first reduced to canonical digits and
 * then hashed, which lets different spellings of one number meet at one fingerprint.
 */
#include "desktop_automation/types.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "utils/hash.hpp"
#include "utils/overloaded.hpp"

namespace velkor::desktop_automation {

// The value indexes the table without a range check, so a new class needs its entry here, at the
// same position as in the enumeration.
std::string_view display_name(ActionClass value) {
  static constexpr std::string_view kShown[] = {"NativeAction", "SetValue", "SetSecret", "PressKey",
                                                "Scroll",       "Wait",     "Control"};
  return kShown[static_cast<std::size_t>(value)];
}

std::string_view display_name(Verification value) {
  static constexpr std::string_view kShown[] = {"Achieved", "Progress", "NoChange", "Unexpected", "Unknown"};
  return kShown[static_cast<std::size_t>(value)];
}

// The generic lambda takes each kind that has no overload of its own, because an exact
// non-template match wins over it. A kind added to the variant therefore compiles without a change
// here and counts as NativeAction.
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
  // EnumNames supplies the count, so a class added there is granted too. SetSecret is included,
  // but secret_slots stays empty.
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

std::optional<std::string> canonical_number_text(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes no plus sign
  // from_chars accepts a minus sign, so "+-5" would pass as -5 once the plus is gone; the shorter
  // length shows that one was removed.
  if (digits.empty() || digits.front() == '+' || (digits.size() < text.size() && digits.front() == '-'))
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text such as "12px"; from_chars also reads "inf" and "nan",
  // which isfinite turns away.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;

  // The shortest round-trip digits come in scientific form ("-1.25e+03"); they are laid out positionally
  // here, because the fixed form of to_chars writes large integers with all their exact digits instead.
  char out[64];
  const auto written = std::to_chars(out, out + sizeof out, value, std::chars_format::scientific);
  if (written.ec != std::errc()) return std::nullopt;
  const std::string_view sci(out, static_cast<std::size_t>(written.ptr - out));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  std::string result;
  if (mantissa.starts_with('-')) {
    result.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string significant;
  for (char c : mantissa)
    if (c != '.') significant.push_back(c);
  const int count = static_cast<int>(significant.size());
  // 1.25e-03 has the digits 125 and exponent -3: "0.", two zeros, then 125 give 0.00125.
  if (exponent < 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-exponent - 1), '0');
    result += significant;
  } else if (exponent >= count - 1) {
    // 1.25e+05 has three digits, so 5 - 2 = 3 zeros follow and give 125000. Zero arrives as 0e+00
    // and stays a single 0.
    result += significant;
    result.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else {
    // 1.25e+01 splits after exponent + 1 = 2 digits, giving 12.5.
    result.append(significant, 0, static_cast<std::size_t>(exponent + 1));
    result.push_back('.');
    result.append(significant, static_cast<std::size_t>(exponent + 1));
  }
  return result;
}

std::optional<std::string> range_value_fingerprint(std::string_view text) {
  // "5.0", "+5" and "5e0" all become "5" here and so share one fingerprint.
  const auto canonical = canonical_number_text(text);
  if (!canonical) return std::nullopt;
  return value_fingerprint(*canonical);
}

}  // namespace velkor::desktop_automation
