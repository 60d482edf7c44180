// Registration routines of tools that other areas define (web requests, memory, planner, workflow, schedule,
// experience, UI-map, annotation, tenet and user-input tools). Until an area provides its routine, the tool
// is registered here under its name and permission category with an open schema and the pending handler,
// so every profile already holds its full tool set; the placeholder handlers and the schedule_cron
// forwarder of this area are the real ones.

#include "tools/builtin/registrations.hpp"
#include "tools/definitions/tool_specs.hpp"

namespace velkor::tools {
namespace {

Json open_schema() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  return schema;
}

// A stand-in declares what the tool's spec declares (or `declared`, for a tool without one), so the loops
// treat it as the tool it stands for.
void register_stand_in(ToolRegistry& registry, std::string name, ToolCategory category,
                       ToolHandler handler = pending_handler, std::optional<ToolDeclaration> declared = std::nullopt) {
  const ToolSpec* spec = find_tool_spec(name);
  registry.register_tool(ToolDef{.name = std::move(name),
                                 .description = std::string(kToolPendingText),
                                 .parameters = open_schema(),
                                 .category = category,
                                 .handler = handler,
                                 .depends = {},
                                 .declared = declared ? std::move(*declared) : spec ? spec->declared : ToolDeclaration{}});
}

}  // namespace

ToolDeclaration http_request_declaration() {
  ToolDeclaration d;
  d.timeout = std::chrono::seconds(120);
  d.prompt_group = "搜索";
  d.workflow_group = "browser";
  // Its answer is a server's; private addresses and cookies sent with a changing method ask first.
  d.outside_content = true;
  d.guard = GuardRule::HttpRequest;
  return d;
}

ToolOutcome pending_handler(const Json&, const ToolCtx&) { return ToolResult::failure(std::string(kToolPendingText)); }

void register_search_timeline(ToolRegistry& r) { register_stand_in(r, "memory_search", ToolCategory::General); }
void register_http_request(ToolRegistry& r) {
  register_stand_in(r, "http_request", ToolCategory::WebSearch, pending_handler, http_request_declaration());
}
void register_timeline_stats(ToolRegistry& r) { register_stand_in(r, "memory_stats", ToolCategory::General); }
void register_planner_create(ToolRegistry& r) { register_stand_in(r, "planner_create", ToolCategory::General); }
void register_planner_parse(ToolRegistry& r) { register_stand_in(r, "planner_parse", ToolCategory::General); }
void register_planner_archive(ToolRegistry& r) { register_stand_in(r, "planner_archive", ToolCategory::General); }
void register_planner_list(ToolRegistry& r) { register_stand_in(r, "planner_list", ToolCategory::General); }
void register_request_user_input(ToolRegistry& r) {
  register_stand_in(r, "request_user_input", ToolCategory::General);
}
void register_tenet_add(ToolRegistry& r) { register_stand_in(r, "tenet_add", ToolCategory::General); }
void register_annotation_add(ToolRegistry& r) { register_stand_in(r, "annotation_add", ToolCategory::General); }
void register_ui_maps_save_screen(ToolRegistry& r) {
  register_stand_in(r, "ui_maps_save_screen", ToolCategory::General);
}
void register_ui_maps_save_experience(ToolRegistry& r) {
  register_stand_in(r, "ui_maps_save_experience", ToolCategory::General);
}
void register_experience_tools(ToolRegistry& r) {
  register_stand_in(r, "experience_save", ToolCategory::General);
  register_stand_in(r, "experience_query", ToolCategory::General);
  register_stand_in(r, "experience_list", ToolCategory::General);
  register_stand_in(r, "experience_delete", ToolCategory::General);
}

// The handlers below are this area's own; only the schemas wait for their areas.
void register_task_dispatch(ToolRegistry& r) {
  register_stand_in(r, "task_dispatch", ToolCategory::SystemAutomation, task_dispatch_placeholder);
}
void register_workflow_run(ToolRegistry& r) {
  register_stand_in(r, "workflow_run", ToolCategory::General, workflow_run_placeholder);
}
void register_workflow_validate(ToolRegistry& r) {
  register_stand_in(r, "workflow_validate", ToolCategory::General, workflow_validate_placeholder);
}
void register_schedule_cron(ToolRegistry& r) {
  register_stand_in(r, "schedule_cron", ToolCategory::SystemAutomation, schedule_cron_handler);
}

}  // namespace velkor::tools
