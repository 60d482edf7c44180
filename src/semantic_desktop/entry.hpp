#pragma once
// The one entry of the eight semantic desktop tools. The registry hands every call of the family here while
// it holds the automation gate's desktop lease for the call (tools/execution.cpp). The entry checks that a
// backend is installed, takes a working copy of it carrying the registry's current signals, makes the pixel
// tools' remembered captures stale before the four acting tools, and dispatches on the name.
//
// Every branch answers in one of three forms: success with a JSON value (written compact, exit code 0), a
// failed result with a text, or an error text (the call fails; the agent shows it as a failed call too,
// while callers of the registry can tell the two apart).

#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/definitions.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline const std::string_view kNoSemanticAdapter = text_pattern(TextCode::SemNoSemanticAdapter);
inline const std::string_view kUnknownSemanticTool = text_pattern(TextCode::SemUnknownSemanticTool);

inline constexpr std::string_view kTargetsListTool = "desktop_targets_list";
inline constexpr std::string_view kTargetBindTool = "desktop_target_bind";
inline constexpr std::string_view kSemanticObserveTool = "desktop_semantic_observe";
inline constexpr std::string_view kSemanticCandidateTool = "desktop_semantic_candidate";
inline constexpr std::string_view kSemanticExecuteTool = "desktop_semantic_execute";
inline constexpr std::string_view kAgentStepTool = "desktop_agent_step";

// The three answer forms.
tools::ToolOutcome succeed_with(const Json& value);
tools::ToolOutcome answer_failed(std::string text);
tools::ToolOutcome fail_with(std::string text);

// The copy of the registry's backend one call works on, carrying the registry's current signals; nothing
// when no backend is installed.
std::optional<SemanticBackend> working_copy(const tools::ToolRegistry& registry);

// Spends every capture the pixel tools remember for the registry's desktop client `client`: through the
// backend's own hook when it was given one, else through the desktop family that took them.
[[nodiscard]] Status spend_remembered_captures(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                               const tools::DesktopClient& client);

// Runs one semantic tool call for `run` (its owner owns the observations the call stores and checks).
tools::ToolOutcome execute_semantic_desktop_tool(const tools::ToolRegistry& registry, std::string_view name,
                                                 const Json& arguments, const tools::ToolRun& run);

}  // namespace velkor::semantic_desktop
