#pragma once
// Turning one chosen candidate into one native action: kind checks, the local policy and at most one user
// approval, a fresh read in which the application and window must be unchanged and the target found again,
// the dispatch with its receipt check, and at most six settle checks 125 ms apart. Nothing is ever resent.
// The answer is one of the outcome objects below, or an error text (plain for the model, or an encoded
// desktop action error that says how far the action got).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "desktop_automation/types.hpp"
#include "semantic_desktop/backend.hpp"
#include "utils/json.hpp"

namespace velkor::semantic_desktop {

inline constexpr std::size_t kSettleChecks = 6;
inline constexpr std::chrono::milliseconds kSettlePause{125};

inline const std::string_view kCheckedMismatch = text_pattern(TextCode::SemCheckedMismatch);
inline const std::string_view kScrollMismatch = text_pattern(TextCode::SemScrollMismatch);
inline const std::string_view kPolicyDenied = text_pattern(TextCode::SemPolicyDenied);
inline const std::string_view kNoApprovalEntry = text_pattern(TextCode::SemNoApprovalEntry);
inline const std::string_view kTargetWindowChanged = text_pattern(TextCode::SemTargetWindowChanged);
inline const std::string_view kReceiptMismatch = text_pattern(TextCode::SemReceiptMismatch);
inline constexpr std::string_view kCompletionCheckReason =
    "完成候选不是本地可验证的通用后置条件；请由当前主模型结合业务目标确认是否结束";

// The outcome objects, keys in their written order.
namespace outcome {
Json completion_check(const ActionCandidate& candidate, const Json& decision);
Json needs_user_input(const ActionCandidate& candidate, const Json& decision);
Json cannot_proceed(const ActionCandidate& candidate, const Json& decision);
Json already_satisfied(const ActionCandidate& candidate);
Json unconfirmed_dispatch(const ActionCandidate& candidate, std::string reason, const Json& decision);
Json unread_result(const ActionCandidate& candidate, const ActionReceipt& receipt, std::string reason,
                   const Json& decision);
Json verified(const ActionCandidate& candidate, const ActionReceipt& receipt, desktop_automation::Verification verdict,
              const Observation& before, const Observation& after, const Json& decision);
}  // namespace outcome

// Executes `candidate` of `observation` for `caller`. `decision` (null when none) is echoed in the outcome.
[[nodiscard]] std::expected<Json, std::string> execute_candidate(const SemanticBackend& backend,
                                                                 const CallerRun& caller,
                                                                 const Observation& observation,
                                                                 const ActionCandidate& candidate,
                                                                 const ExecutionInput& input,
                                                                 const Json& decision = nullptr);

}  // namespace velkor::semantic_desktop
