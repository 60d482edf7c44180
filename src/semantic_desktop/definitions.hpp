#pragma once
// The model-visible definitions of the semantic desktop tools and the assembly's last steps over them: the
// post-condition tool desktop_verify_state and the options of the semantic tools. The texts and schemas
// are data (definitions/*.json, compiled in); every definition goes through tools::tool_def, so all of them
// reach the model in one shape. Each call builds new definitions; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/definitions/tool_declaration.hpp"

namespace velkor::semantic_desktop {

// The post-condition tool the assembly adds, and the semantic tool whose locator schema it is built from.
inline constexpr std::string_view kVerifyStateTool = "desktop_verify_state";
inline constexpr std::string_view kSemanticActionTool = "desktop_semantic_action";

// The six semantic desktop tools, desktop_targets_list ... desktop_semantic_action, and desktop_agent_step
// as a seventh in enhanced mode.
std::vector<ToolDefinition> semantic_desktop_tool_schemas(bool enhanced_mode);

// The eleven native actions a saved semantic step may name, invoke ... set_range_value.
std::vector<std::string> semantic_supported_actions();

// The assembly's last steps over an assembled list (families in the order semantic, pixel and window,
// browser). When it holds a desktop_semantic_action: appends desktop_verify_state, whose expectation is
// built around a copy of that tool's locator schema with the eleven supported actions, then widens the
// semantic tools with their options (a key already present keeps its place and takes the new value, a new
// one goes last) and the action enumerations of desktop_semantic_action with the eleven names. Without
// one the list is left as it is.
void add_semantic_verification(std::vector<ToolDefinition>& list);

// The whole declaration of a semantic tool (either mode's set, and desktop_verify_state beside it, which
// the semantic tools carry out): the family's traits, the desktop lease for every call, and what its entry
// declares. Nothing for another name.
std::optional<tools::ToolDeclaration> semantic_declaration(std::string_view name);
// `declared` completed by the family's traits and what the semantic entry of that name declares.
tools::ToolDeclaration complete_semantic_declaration(tools::ToolDeclaration declared, std::string_view name);

}  // namespace velkor::semantic_desktop
