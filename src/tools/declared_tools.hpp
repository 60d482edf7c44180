#pragma once
// What each tool the program defines declares, found by its name without a registry: the layers below the
// tool families (the security guard, the content scan, the workflow steps) read a tool's traits here. The
// set is every spec of tools/definitions, the tools whose schema is built in code, and each family's
// definitions file completed with its family's traits, as the families register them. What a family sets
// in code beside its file (the desktop leases) is not in it; the registry's declaration is the one to run a
// call by.

#include <string_view>
#include <vector>

#include "tools/definitions/tool_declaration.hpp"

namespace velkor::tools {

// The tool's declaration; null for a name no definition gives.
const ToolDeclaration* declared_tool(std::string_view name);

// Every name declared_tool knows, sorted.
std::vector<std::string_view> declared_tool_names();

// As declared_tool, and for an undefined name in a family's namespace the family's traits: a model that
// guesses a family tool's name is held to the family's rules.
const ToolDeclaration* declared_or_family(std::string_view name);

}  // namespace velkor::tools
