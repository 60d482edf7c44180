#pragma once
// The description of a row of the workflow editor's tool palette as wf_tools answers it
// (workflow_commands.hpp): written and typed for the pages from here. Include from .cpp files (and the page
// type generator).

#include "core/json_fields.hpp"
#include "tools/catalogue.hpp"

namespace velkor::wfengine::step_tool_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// The palette fills in every row's group; the listing it comes from leaves it out where it has none.
inline constexpr auto kStepToolRec = record<tools::ToolSchema>(
    "WfStepTool", "", field<Text>("name", &tools::ToolSchema::name),
    field<Text>("description", &tools::ToolSchema::description),
    field<AnyJson>("input_schema", &tools::ToolSchema::input_schema),
    field<Opt<Text>>("group", &tools::ToolSchema::group, Presence::Option, Put::IfSet));

}  // namespace velkor::wfengine::step_tool_fields
