#pragma once
// The description of a tool row as get_tools answers it (catalogue.hpp): written and typed for the pages
// from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "tools/catalogue.hpp"

namespace velkor::tools::tool_schema_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// input_schema is the tool's JSON Schema as the tool gives it; group only when the row has one.
inline constexpr auto kSchemaRec = record<ToolSchema>(
    "ToolSchema", "", field<Text>("name", &ToolSchema::name), field<Text>("description", &ToolSchema::description),
    field<AnyJson>("input_schema", &ToolSchema::input_schema),
    field<Opt<Text>>("group", &ToolSchema::group, Presence::Default, Put::IfSet));

}  // namespace velkor::tools::tool_schema_fields
