#pragma once
// The model tools over the skill catalogue: skill_query lists or searches the skills, skill_read returns
// one skill's SKILL.md. Plain functions of the call's JSON arguments; no lock.

#include "core/tool_types.hpp"
#include "skill/registry.hpp"
#include "utils/json.hpp"

namespace velkor::skill {

ToolResult skill_query_tool(const SkillRegistry& registry, const Json& args);
ToolResult skill_read_tool(const SkillRegistry& registry, const Json& args);

}  // namespace velkor::skill
