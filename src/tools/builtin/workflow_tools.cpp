// The workflow-design agent's own tools: workflow runs, checks and schedules, UI maps, experience notes,
// its working memory and the call of a saved sub-workflow.

#include "tools/builtin/registrations.hpp"

namespace velkor::tools {

ToolDef wf_call_tool() {
  // One handler for every registry that offers wf_call, so they are known to run the same thing.
  static const ToolHandler handler(wf_call_handler);
  return defined_tool("wf_call", ToolCategory::General, handler);
}

void register_ui_maps_search(ToolRegistry& registry) {
  registry.register_tool(defined_tool("ui_maps_search", ToolCategory::General, pending_handler));
}

void register_workflow_only_tools(ToolRegistry& registry) {
  register_workflow_run(registry);
  register_workflow_validate(registry);
  register_schedule_cron(registry);
  register_ui_maps_save_screen(registry);
  register_ui_maps_save_experience(registry);
  register_ui_maps_search(registry);
  register_experience_tools(registry);
  registry.register_tool(defined_tool("workflow_memory_update", ToolCategory::General, pending_handler));
  registry.register_tool(wf_call_tool());
}

}  // namespace velkor::tools
