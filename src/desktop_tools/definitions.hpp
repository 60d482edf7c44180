#pragma once
// The model-visible definitions of the twenty pixel and window tools, desktop_mouse ... desktop_find_text,
// and what each declares. The texts and schemas are data (definitions/desktop_tools.json, compiled in),
// built through tools::tool_def like every family's; each call builds new definitions.

#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/definitions/tool_declaration.hpp"

namespace velkor::desktop_tools {

std::vector<ToolDefinition> desktop_tool_schemas();

// Whether the definitions hold a pixel or window tool of that name.
bool defines_desktop_tool(std::string_view name);

// `declared` completed by the family's traits and what the tool's entry of that name declares.
tools::ToolDeclaration complete_desktop_declaration(tools::ToolDeclaration declared, std::string_view name);

}  // namespace velkor::desktop_tools
