#include "tools/builtin/registrations.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "utils/log.hpp"

namespace velkor::tools {

ToolDef defined_tool(std::string_view name, ToolCategory category, ToolHandler handler) {
  ToolDef def{.name = std::string(name), .description = {}, .parameters = {}, .category = category,
              .handler = handler, .depends = {}};
  if (const ToolSpec* spec = find_tool_spec(name)) {
    def.description = spec->description;
    def.parameters = spec->parameters;
    def.declared = spec->declared;
  } else {
    // Only a broken build gets here (the specs are compiled in); keep the tool callable rather than vanish.
    VLOG_ERROR("[Tools] no embedded spec for {}", name);
    def.description = std::string(kToolPendingText);
    def.parameters = Json{{"type", "object"}, {"properties", Json::object()}};
  }
  return def;
}

}  // namespace velkor::tools
