#pragma once
// Readers of the semantic records with fixed shapes: a record is an object (names matched exactly) or an
// array of its fields in order; an enumeration is its value name or a map of that name to null. Value
// readers take parsed tool arguments; text readers take outside text and also refuse a field named twice.
// An error is a description in the usual serde wording ("missing field `app_id`", "invalid length 0,
// expected struct SemanticLocator with 9 elements").

#include <expected>
#include <string>
#include <string_view>

#include "desktop_automation/expectation.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_automation/tarnpath_records.hpp"
#include "desktop_automation/types.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_automation {

template <typename T>
using ReadResult = std::expected<T, std::string>;

[[nodiscard]] ReadResult<SemanticLocator> read_semantic_locator(const Json& value);
[[nodiscard]] ReadResult<SemanticContext> read_semantic_context(const Json& value);
// Strict: a member that is no field is refused; `value` may be null (absent), `expected` may not.
[[nodiscard]] ReadResult<DesktopExpectation> read_desktop_expectation(const Json& value);
// UiRole, NativeAction, Verification, DispatchState, ActionEffect, ScrollDirection, ScrollAmount, DeliveryMode,
// StateCondition, CompletionPolicy.
template <typename E>
[[nodiscard]] ReadResult<E> read_enum_value(const Json& value);

[[nodiscard]] ReadResult<DesktopActionError> read_desktop_action_error(std::string_view text);
[[nodiscard]] ReadResult<ChoiceAnswer> read_choice_answer(std::string_view text);
// Strict: a member not in the protocol anywhere makes the whole answer unreadable.
[[nodiscard]] ReadResult<TarnPathResponse> read_tarnpath_response(std::string_view text);
// Lenient (the sovel service): unknown members are ignored, `routing` and `action` read and dropped, token
// counts 0 when absent.
[[nodiscard]] ReadResult<TarnPathResponse> read_sovel_response(std::string_view text);

// The `locator` and `action` arguments of a semantic action: "locator 不能为空" when absent, "locator 格式无效: "
// and the description when unreadable (null included); the same for action.
[[nodiscard]] ReadResult<SemanticLocator> read_locator_argument(const Json& arguments);
[[nodiscard]] ReadResult<NativeAction> read_action_argument(const Json& arguments);

// The other arguments of the semantic and desktop tools, each refused with the tool's own text (the reader's
// description is not shown).
inline constexpr std::string_view kTargetLocatorInvalid = "target_locator 必须是成功语义动作返回的稳定定位器";
inline constexpr std::string_view kDeliveryModeInvalid = "delivery_mode 必须为 foreground/auto/background";
inline constexpr std::string_view kDirectionInvalid = "direction 无效";
inline constexpr std::string_view kAmountInvalid = "amount 必须为 small/page";
[[nodiscard]] ReadResult<SemanticLocator> read_target_locator_argument(const Json& value);
[[nodiscard]] ReadResult<DeliveryMode> read_delivery_mode_argument(const Json& value);
[[nodiscard]] ReadResult<ScrollDirection> read_direction_argument(const Json& value);
[[nodiscard]] ReadResult<ScrollAmount> read_amount_argument(const Json& value);

// The `verification` and `dispatch_state` members of an execution result; absent or unreadable is unknown.
Verification verification_of(const Json& result);
DispatchState dispatch_state_of(const Json& result);

}  // namespace velkor::desktop_automation
