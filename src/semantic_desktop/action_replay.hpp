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

#include "core/texts.hpp"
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

inline const std::string_view kLocatorAppBlank = text_pattern(TextCode::SemLocatorAppBlank);
inline const std::string_view kLocatorTooVague = text_pattern(TextCode::SemLocatorTooVague);
inline const std::string_view kNeedsObservation = text_pattern(TextCode::SemNeedsObservation);
inline const std::string_view kPostconditionUnmet = text_pattern(TextCode::SemPostconditionUnmet);
inline constexpr std::string_view kDispatchedUnverified = "dispatched_unverified";
inline const std::string_view kDispatchedUnverifiedNote = text_pattern(TextCode::SemDispatchedUnverifiedNote);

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
