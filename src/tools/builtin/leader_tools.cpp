// The leader's own tools: its project memory journal, planning and dispatch, tenets, annotations, and the
// hand-off of a task to an external agent through the agent-dispatch bridge.

#include "core/service_bridges.hpp"
#include "tools/builtin/registrations.hpp"

namespace velkor::tools {
namespace {

constexpr std::string_view kDispatchFailed = "agent_dispatch 失败：";

}  // namespace

// The bridge runs the whole hand-off and checks the arguments itself; nothing here reads them.
ToolOutcome agent_dispatch_handler(const Json& arguments, const ToolCtx& ctx) {
  auto report = ctx.bridges ? ctx.bridges->dispatch_to_agent(arguments, ctx.execution_owner)
                            : std::expected<std::string, std::string>(
                                  std::unexpected(std::string(ext_agent_bridge::kUnavailable)));
  if (!report) return ToolResult::failure(std::string(kDispatchFailed) + report.error());
  return success_result(std::move(*report));
}

void register_planning_tools(ToolRegistry& registry) {
  register_timeline_stats(registry);
  register_task_dispatch(registry);
  register_planner_create(registry);
  register_planner_parse(registry);
  register_planner_archive(registry);
  register_planner_list(registry);
  register_tenet_add(registry);
}

void register_leader_only_tools(ToolRegistry& registry) {
  registry.register_tool(defined_tool("leader::memory_update", ToolCategory::General, pending_handler));
  register_planning_tools(registry);
  register_annotation_add(registry);
  registry.register_tool(defined_tool("annotation_remove", ToolCategory::General, pending_handler));
  registry.register_tool(defined_tool("annotation_search", ToolCategory::General, pending_handler));
  registry.register_tool(defined_tool("agent_dispatch", ToolCategory::SystemAutomation, agent_dispatch_handler));
}

}  // namespace velkor::tools
