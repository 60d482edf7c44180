// The system tools under their model-visible names, schemas and permission categories.

#include "system_tools/system_tools.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/tool_services.hpp"

namespace velkor::system_tools {

void register_system_tools(tools::ToolRegistry& registry) {
  registry.register_tool(tools::defined_tool("system_info", ToolCategory::General, system_info));
  registry.register_tool(tools::defined_tool("system_sleep", ToolCategory::General, system_sleep));
  registry.register_tool(tools::defined_tool("system_env_get", ToolCategory::General, system_env_get));
  registry.register_tool(tools::defined_tool("process_list", ToolCategory::SystemAutomation, process_list));
  // The ledger is looked up once, at registration, so services given to the registry later do not
  // reach this handler. Without services the captured pointer is null, and process_kill then
  // signals any accepted pid as a plain process.
  registry.register_tool(tools::defined_tool(
      "process_kill", ToolCategory::SystemAutomation,
      [ledger = registry.services() ? registry.services()->ledger : nullptr](const Json& arguments, const tools::ToolCtx& ctx) {
        // The lambda selects the overload with a ledger; the two-argument one would pass null.
        return process_kill(arguments, ctx, ledger.get());
      }));
}

}  // namespace velkor::system_tools
