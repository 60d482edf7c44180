#pragma once
// The model-visible definitions of the twenty-three browser tools, browser_navigate ... browser_switch_tab,
// and what each declares. The texts and schemas are data (definitions/browser_tools.json, compiled in),
// built through tools::tool_def like every family's; each call builds new definitions. The entry offers
// those whose operation is built (entry.hpp).

#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/definitions/tool_declaration.hpp"

namespace velkor::browser_tools {

// In their order; browser_click and browser_type carry an "anyOf" after "required" (a selector or a ref
// must be given).
std::vector<ToolDefinition> browser_tool_schemas();

// The whole declaration of the browser tool of that name: the family's traits and what its entry
// declares.
tools::ToolDeclaration browser_declaration(std::string_view name);

}  // namespace velkor::browser_tools
