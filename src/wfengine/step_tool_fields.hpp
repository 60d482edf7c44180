#pragma once
// The description of a row of the workflow editor's tool palette as wf_tools answers it
// (workflow_commands.hpp): written and typed for the pages from here. Include from .cpp files (and the page
// type generator).

#include "tools/tool_schema_fields.hpp"

namespace velkor::wfengine::step_tool_fields {

// The palette fills in every row's group; the listing it comes from leaves it out where it has none.
inline constexpr auto kStepToolRec = tools::tool_schema_fields::schema_record("WfStepTool");

}  // namespace velkor::wfengine::step_tool_fields
