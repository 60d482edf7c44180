#pragma once
// The Kimi endpoint rejects much of standard JSON Schema (nullable unions, "nullable", type lists,
// missing types, null enum values, "$ref" siblings) and tool names with "::" or dots. These rewrite a
// tool list into the plainer form it accepts.

#include <span>
#include <vector>

#include "core/model_types.hpp"
#include "utils/json.hpp"

namespace velkor::llm {

// The repaired schema; an object always yields an object. Not idempotent: a union reduced to several
// variants comes back without a "type", and a second pass then adds one.
Json repair_schema(Json schema);

// Same length and order; each tool's parameters repaired and forced to an object schema, its name made
// of plain characters.
std::vector<ToolDefinition> sanitize_moonshot_tools(std::span<const ToolDefinition> tools);

}  // namespace velkor::llm
