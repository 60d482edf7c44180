#pragma once
// The model-visible definitions of the desktop (pixel and window), semantic desktop and browser tool
// families, and what the registry's assembly (get_desktop_schemas) adds to them: the post-condition tool
// desktop_verify_state and the options of the semantic tools. The texts and schemas are data
// (definitions/families/*.json, compiled in); every definition goes through tool_def, so all of them reach
// the model in one shape. Each call builds new definitions; nothing here keeps state.

#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

// The post-condition tool the assembly adds, and the semantic tool whose locator schema it is built from.
inline constexpr std::string_view kVerifyStateTool = "desktop_verify_state";
inline constexpr std::string_view kSemanticActionTool = "desktop_semantic_action";

// A family tool's declaration as its family gave it (the family and the lease), completed with what the
// family declares of all its tools and what the tool's own entry in the family files declares.
ToolDeclaration with_family_traits(ToolDeclaration declared, std::string_view name);

// One function tool: kind "function", the name, the description (always present, an empty one too), no
// permission, and the parameters {"type": "object", "properties": properties, "required": [names]} in that
// key order. Nothing is checked: required names need not be among the properties.
ToolDefinition tool_def(std::string_view name, std::string_view description, Json properties,
                        const std::vector<std::string>& required);

// The twenty pixel and window tools, desktop_mouse ... desktop_find_text.
std::vector<ToolDefinition> desktop_tool_schemas();
// The twenty-three browser tools, browser_navigate ... browser_switch_tab; browser_click and browser_type
// carry an "anyOf" after "required" (a selector or a ref must be given).
std::vector<ToolDefinition> browser_tool_schemas();

class DesktopToolFamily;
class BrowserToolBackend;
// The browser definitions a registry offers: the family's own when it has some, else, with a browser
// backend, the definitions of the operations that backend carries out (in their order); none otherwise.
std::vector<ToolDefinition> offered_browser_schemas(const DesktopToolFamily& family, const BrowserToolBackend* backend);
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

}  // namespace velkor::tools
