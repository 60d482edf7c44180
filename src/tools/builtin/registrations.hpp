#pragma once
// The registration routines the application's profiles (shell/src/tool_profiles.*) call. Each adds its
// tools to the registry through ToolRegistry::register_tool with empty dependency lists. Routines of tools
// whose handlers belong to other areas register the tool's schema with the pending handler until that
// area registers its own (register_<area>_tools over the same names replaces them).

#include "tools/registry.hpp"
#include "tools/tool_def.hpp"

namespace velkor::tools {

// The 32 tools every profile starts with.
void register_base_tools(ToolRegistry& registry);
// leader::memory_update, memory_stats, task_dispatch, the four planner tools, tenet_add, annotation_add,
// annotation_remove, annotation_search, agent_dispatch.
void register_leader_only_tools(ToolRegistry& registry);
// workflow_run, workflow_validate, schedule_cron, ui_maps_save_screen, ui_maps_save_experience,
// ui_maps_search, the four experience tools, workflow_memory_update, wf_call.
void register_workflow_only_tools(ToolRegistry& registry);

// memory_stats, task_dispatch, the four planner tools and tenet_add, in this order: the run the leader-only
// set and the application's registry share.
void register_planning_tools(ToolRegistry& registry);

// Single routines.
void register_search_timeline(ToolRegistry& registry);  // memory_search
void register_http_request(ToolRegistry& registry);
void register_timeline_stats(ToolRegistry& registry);  // memory_stats
void register_task_dispatch(ToolRegistry& registry);
void register_planner_create(ToolRegistry& registry);
void register_planner_parse(ToolRegistry& registry);
void register_planner_archive(ToolRegistry& registry);
void register_planner_list(ToolRegistry& registry);
void register_workflow_run(ToolRegistry& registry);
void register_workflow_validate(ToolRegistry& registry);
void register_schedule_cron(ToolRegistry& registry);
void register_request_user_input(ToolRegistry& registry);
void register_tenet_add(ToolRegistry& registry);
void register_annotation_add(ToolRegistry& registry);
void register_ui_maps_save_screen(ToolRegistry& registry);
void register_ui_maps_save_experience(ToolRegistry& registry);
void register_ui_maps_search(ToolRegistry& registry);
// experience_save, experience_query, experience_list, experience_delete.
void register_experience_tools(ToolRegistry& registry);

// What http_request declares (its schema is built in code, so it has no spec entry): a web tool with the
// web tools' two minutes, listed beside the browser tools in the workflow editor.
ToolDeclaration http_request_declaration();

// The wf_call definition, shared by the workflow-only set and the builtin profile.
ToolDef wf_call_tool();

// Handlers defined here.
ToolOutcome task_dispatch_placeholder(const Json& arguments, const ToolCtx& ctx);
ToolOutcome workflow_run_placeholder(const Json& arguments, const ToolCtx& ctx);
ToolOutcome workflow_validate_placeholder(const Json& arguments, const ToolCtx& ctx);
ToolOutcome wf_call_handler(const Json& arguments, const ToolCtx& ctx);
ToolOutcome agent_dispatch_handler(const Json& arguments, const ToolCtx& ctx);

// A definition from the embedded tool specs (tools/definitions/*.json) with its category and handler.
ToolDef defined_tool(std::string_view name, ToolCategory category, ToolHandler handler);

// The answer of a tool whose handler has not been provided yet.
inline constexpr std::string_view kToolPendingText = "该工具尚未接入，暂不可用。";
ToolOutcome pending_handler(const Json& arguments, const ToolCtx& ctx);

}  // namespace velkor::tools
