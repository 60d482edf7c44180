#pragma once
// Enhanced mode: desktop_agent_step lets a decision service (dravik or sovel) choose the next candidate of a
// fresh observation, and apply_enhanced_decision turns that choice into the answer. The service never sees
// or makes a text value (a text target goes back to the primary model), cannot end a task by itself (done
// is only a proposal) and may hand the choice back; every other choice is executed like the model's own.
// Whenever the service cannot be used, or the same action keeps changing nothing, the primary model gets
// the same candidate page to continue from.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "semantic_desktop/backend.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline const std::string_view kEnhancedModeOff = text_pattern(TextCode::SemEnhancedModeOff);
inline const std::string_view kNoProgressReason = text_pattern(TextCode::SemNoProgressReason);
inline const std::string_view kNoServiceReason = text_pattern(TextCode::SemNoServiceReason);
inline const std::string_view kServiceDownReason = text_pattern(TextCode::SemServiceDownReason);
inline const std::string_view kConfigUnreadable = text_pattern(TextCode::SemConfigUnreadable);
inline const std::string_view kDecisionFailed = text_pattern(TextCode::SemDecisionFailed);
inline constexpr std::string_view kHandBackReason =
    "增强判断模型请求主模型结合目标与界面上下文继续判断；无需再次调用增强模型或询问用户";
inline const std::string_view kOutsideCandidates = text_pattern(TextCode::SemOutsideCandidates);
inline constexpr std::string_view kInputValueReason =
    "增强判断模型已选择文本目标；请由当前主模型提供业务文本并调用 desktop_semantic_execute。文本不会发送给增强判断模型";
inline constexpr std::string_view kProposedDoneReason =
    "增强判断模型只提出任务可能已完成；请由当前主模型结合业务目标确认是否结束，不会把该判断直接当作本地完成事实";
// More steps of the same action without change than this hand the step to the primary model.
inline constexpr std::uint32_t kMaxStepsWithoutProgress = 2;

// The answer to one decision of `provider` ("dravik" or "sovel") on the space the step just stored.
[[nodiscard]] std::expected<Json, std::string> apply_enhanced_decision(desktop_automation::Decision decision,
                                                                       const SemanticBackend& backend,
                                                                       const CallerRun& caller,
                                                                       const ActionSpace& space,
                                                                       std::string_view provider);

tools::ToolOutcome agent_step_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                   const Json& arguments, const CallerRun& caller);

// The step after its arguments: episode, observation, the stop after steps without progress, the service.
[[nodiscard]] std::expected<Json, std::string> execute_dravik_step(const SemanticBackend& backend,
                                                                   const CallerRun& caller, ObservationScope scope,
                                                                   std::optional<std::string> launch_ref,
                                                                   const std::string& goal);

}  // namespace velkor::semantic_desktop
