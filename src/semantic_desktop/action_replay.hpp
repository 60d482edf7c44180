#pragma once
// desktop_semantic_action: the replay of a saved semantic step (what workflow_step gave for a candidate).
// Nothing of the observation that produced it is used: the saved application is found or started again, its
// tree read again, the locator resolved to one candidate of that read, and that candidate executed like any
// other. Afterwards the replay reports success only for a verified effect, a post-condition that holds
// (checked read-only, bounded), or, under the completion policy, a sent action of limited risk; anything else
// is an encoded desktop action error that asks the model to look before it retries. It never sends twice.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_automation/expectation.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/targets.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

using desktop_automation::CompletionPolicy;

inline constexpr std::string_view kLocatorAppBlank = "locator.app_id 不能为空";
inline constexpr std::string_view kLocatorTooVague = "locator 至少需要 role、automation_id 或 accessible_name 之一";
inline constexpr std::string_view kNeedsObservation = "desktop_needs_observation: 请先检查结果，不自动重发。执行后验证: ";
inline constexpr std::string_view kPostconditionUnmet = "后置条件尚未满足，不重发原动作: ";
inline constexpr std::string_view kDispatchedUnverified = "dispatched_unverified";
inline constexpr std::string_view kDispatchedUnverifiedNote = "已发送，效果未验证；可继续后续定位，不代表业务目标完成";

struct ActionOptions {
  std::optional<desktop_automation::DesktopExpectation> expectation;
  CompletionPolicy completion_policy = CompletionPolicy::Auto;

  // "completion_policy" (absent: auto) and "expectation" (read and validated) of the arguments.
  [[nodiscard]] static std::expected<ActionOptions, std::string> parse(const Json& arguments);
};

tools::ToolOutcome semantic_action_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                        const Json& arguments, const CallerRun& caller);

// The replay after its arguments were read and the application re-bound: `scope` is the saved window's (or
// the empty scope without a target service), `targets` the service verification resolves windows with.
[[nodiscard]] std::expected<Json, std::string> execute_persistent_action_with_options(
    const SemanticBackend& backend, const CallerRun& caller, const std::optional<TargetService>& targets,
    const SemanticLocator& locator, NativeAction action, const ExecutionInput& input, const ObservationScope& scope,
    const ActionOptions& options);

}  // namespace velkor::semantic_desktop
