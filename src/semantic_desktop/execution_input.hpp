#pragma once
// The small checks candidate execution stands on: the local input of one native action read from a tool's
// arguments, the grant an interactive action is judged under, and the rule by which a UI node is found
// again in another read of the same window.

#include <expected>
#include <string>

#include "core/texts.hpp"
#include "desktop_automation/types.hpp"
#include "utils/json.hpp"

namespace velkor::semantic_desktop {

inline constexpr std::size_t kMaxInputValueChars = 16384;
inline const std::string_view kCheckedInvalid = text_pattern(TextCode::SemCheckedInvalid);
inline const std::string_view kValueNotText = text_pattern(TextCode::SemValueNotText);
inline const std::string_view kValueTooLong = text_pattern(TextCode::SemValueTooLong);
inline const std::string_view kValueHasNul = text_pattern(TextCode::SemValueHasNul);

// "delivery_mode", "checked", "direction", "amount" and "value", in that order; the first unreadable one's
// text. The value is kept exactly as given (an empty text is a value; null is none).
[[nodiscard]] std::expected<desktop_automation::ExecutionInput, std::string> execution_input(const Json& arguments);

// The grant of an interactive action in the observation's application: every action class, no secret slot.
desktop_automation::ExecutionGrant grant_for(const desktop_automation::Observation& observation);

// Whether two nodes (usually of two reads) are the same element as the user sees it: automation id (or,
// without one, the "uie:" stem of the node ids), role, name and the protected flag.
bool same_public_semantics(const desktop_automation::UiNode& a, const desktop_automation::UiNode& b);

// Exactly one node of the observation has the node's public semantics.
bool target_is_unique(const desktop_automation::Observation& observation, const desktop_automation::UiNode& node);

}  // namespace velkor::semantic_desktop
