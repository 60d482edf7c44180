/*
 * Fills a tool registry with the handlers one kind of agent may call. The base group goes in
 * first, then a switch on the kind adds further groups, so two kinds that share a group get the
 * same handlers. Most handlers are small lambdas that hold a shared pointer to the services and
 * pass the call's arguments to the function that does the work; the few that need no services are
 * registered directly.
 */
#include "agent_tools/register.hpp"

#include "tools/builtin/registrations.hpp"

namespace velkor::agent_tools {
namespace {

using tools::defined_tool;
using tools::ToolCtx;
using tools::ToolOutcome;
using Services = std::shared_ptr<const AgentToolServices>;

void add(tools::ToolRegistry& registry, std::string_view name, ToolCategory category, tools::ToolHandler handler) {
  registry.register_tool(defined_tool(name, category, std::move(handler)));
}

void register_base(tools::ToolRegistry& r, const Services& s) {
  // The lambda captures the shared pointer by value, so the services live as long as a handler
  // that uses them, even after the caller has dropped its own pointer.
  add(r, "memory_search", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return memory_search(s->memory, a); });
  add(r, "memory_recent", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return memory_recent(s->memory, a); });
  add(r, "memory_session_context", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return memory_session_context(s->memory, a); });
  // The knowledge pointer is followed when the tool is called, not here, so it must be set by
  // then.
  add(r, "knowledge_search", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return s->knowledge->search(a); });
}

void add_request_user_input(tools::ToolRegistry& r) {
  add(r, "request_user_input", ToolCategory::General, request_user_input);
}

// The group Leader and Application have in common beyond the base.
void register_planning_companions(tools::ToolRegistry& r, const Services& s) {
  add(r, "memory_stats", ToolCategory::General, [s](const Json& a, const ToolCtx&) { return memory_stats(s->memory, a); });
  add(r, "task_dispatch", ToolCategory::SystemAutomation, tools::task_dispatch_placeholder);
  // Unlike the memory tools, tenet_add also takes the call's context, so its lambda names that
  // parameter.
  add(r, "tenet_add", ToolCategory::General,
      [s](const Json& a, const ToolCtx& ctx) { return tenet_add(s->interaction, a, ctx); });
}

void register_workflow_process(tools::ToolRegistry& r, const Services& s) {
  // Running a saved workflow drives whatever its steps do (shell, desktop, browser): it is automation.
  add(r, "workflow_run", ToolCategory::SystemAutomation,
      [s](const Json& a, const ToolCtx& ctx) { return workflow_run(*s->workflow_backend, a, ctx.run()); });
  // The slot is read at each call, not at registration, so a backend installed later also serves
  // registries that were built before it.
  add(r, "workflow_validate", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return workflow_validate(*s->workflow_backend, a); });
}

void register_leader_own(tools::ToolRegistry& r, const Services& s) {
  // The prefix is part of the registered name; a lookup has to use the whole of it.
  add(r, "leader::memory_update", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return leader_memory_update(s->journals, a); });
  add(r, "annotation_add", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return annotation_add(s->interaction, a); });
  add(r, "annotation_remove", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return annotation_remove(s->interaction, a); });
  add(r, "annotation_search", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return annotation_search(s->interaction, a); });
}

void register_workflow_design_own(tools::ToolRegistry& r, const Services& s) {
  add(r, "schedule_cron", ToolCategory::SystemAutomation, tools::schedule_cron_handler);
  add(r, "ui_maps_save_screen", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return ui_maps::save_screen(s->ui_maps, a); });
  add(r, "ui_maps_save_experience", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return ui_maps::save_experience(s->ui_maps, a); });
  add(r, "ui_maps_search", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return ui_maps::search(s->ui_maps, a); });
  add(r, "experience_save", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return experience_save(s->experiences, a); });
  add(r, "experience_query", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return experience_query(s->experiences, a); });
  add(r, "experience_list", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return experience_list(s->experiences, a); });
  add(r, "experience_delete", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return experience_delete(s->experiences, a); });
  // Works on the same journal services as leader::memory_update, through its own function.
  add(r, "workflow_memory_update", ToolCategory::General,
      [s](const Json& a, const ToolCtx&) { return workflow_memory_update(s->journals, a); });
}

}  // namespace

// There is no default case: a new kind without a case of its own would get the base group alone,
// as Exec does.
void register_agent_tools(tools::ToolRegistry& registry, Services services, AgentKind kind) {
  register_base(registry, services);
  switch (kind) {
    case AgentKind::Exec:
      break;
    case AgentKind::Leader:
      add_request_user_input(registry);
      register_planning_companions(registry, services);
      register_leader_own(registry, services);
      register_workflow_process(registry, services);
      break;
    case AgentKind::WorkflowDesign:
      add_request_user_input(registry);
      register_workflow_process(registry, services);
      register_workflow_design_own(registry, services);
      break;
    case AgentKind::Application:
      add_request_user_input(registry);
      register_planning_companions(registry, services);
      register_workflow_process(registry, services);
      // Registered singly, because register_workflow_design_own would also bring in the UI-map,
      // experience and journal tools.
      registry.register_tool(defined_tool("schedule_cron", ToolCategory::SystemAutomation, tools::schedule_cron_handler));
      break;
  }
}

}  // namespace velkor::agent_tools
