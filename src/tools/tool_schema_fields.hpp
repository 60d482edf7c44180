#pragma once
// The description of a tool row as get_tools answers it (catalogue.hpp): written and typed for the pages
// from here. Include from .cpp files (and the page type generator).

#include <string_view>

#include "core/json_fields.hpp"
#include "tools/catalogue.hpp"

namespace velkor::tools::tool_schema_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// A tool row under the page's name `name`: the tool list and the workflow editor's palette
// (wfengine/step_tool_fields.hpp) write the same keys. input_schema is the tool's JSON Schema as the tool
// gives it; group only when the row has one.
constexpr auto schema_record(std::string_view name) {
  return record<ToolSchema>(
      name, "", field<Text>("name", &ToolSchema::name), field<Text>("description", &ToolSchema::description),
      field<AnyJson>("input_schema", &ToolSchema::input_schema),
      field<Opt<Text>>("group", &ToolSchema::group, Presence::Default, Put::IfSet));
}

inline constexpr auto kSchemaRec = schema_record("ToolSchema");

}  // namespace velkor::tools::tool_schema_fields
