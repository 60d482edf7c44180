// The six tool profiles: one registry per agent kind, differing only in the tools they register, the
// desktop switch and the desktop client.

#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"

namespace velkor::tools {

// The switch is turned off on this registry alone, after the base tools are in. Execution then
// refuses automation tools, and has_tool no longer accepts a name merely for lying in a family's
// namespace.
ToolRegistry ToolRegistry::exec() {
  ToolRegistry registry;
  register_base_tools(registry);
  // The execution sub-agent works on files and commands only; the leader keeps the desktop.
  registry.set_automation_tools_enabled(false);
  // Runs after the registrations because it fills the depends lists of tools already in the
  // registry; a tool registered later would miss its declared dependencies.
  registry.load_depends_from_file();
  VLOG_INFO("Registered {} exec tools", registry.len());
  return registry;
}

ToolRegistry ToolRegistry::leader() {
  ToolRegistry registry;
  register_base_tools(registry);
  register_request_user_input(registry);
  register_leader_only_tools(registry);
  register_workflow_run(registry);
  register_workflow_validate(registry);
  registry.load_depends_from_file();
  VLOG_INFO("Registered {} leader tools", registry.len());
  return registry;
}

// Builds on the plain leader, whose dependencies are loaded by then. The second count can be
// higher than the first, since len() adds the desktop family's tools once a client is set.
ToolRegistry ToolRegistry::leader_with_desktop(DesktopClient client) {
  ToolRegistry registry = leader();
  registry.set_desktop_client(std::move(client));
  VLOG_INFO("Leader registry with desktop tools ({} tools)", registry.len());
  return registry;
}

// Gets a default-constructed client of its own, where leader_with_desktop takes one from the
// caller.
ToolRegistry ToolRegistry::work_agent() {
  ToolRegistry registry;
  register_base_tools(registry);
  register_request_user_input(registry);
  register_workflow_only_tools(registry);
  registry.set_desktop_client(DesktopClient());
  registry.load_depends_from_file();
  VLOG_INFO("Registered {} work_agent tools", registry.len());
  return registry;
}

ToolRegistry ToolRegistry::builtin() {
  ToolRegistry registry;
  register_base_tools(registry);
  register_request_user_input(registry);
  register_planning_tools(registry);
  register_workflow_run(registry);
  register_workflow_validate(registry);
  register_schedule_cron(registry);
  // Registered before the dependency file is read, so its entry there is applied too.
  registry.register_tool(wf_call_tool());
  registry.load_depends_from_file();
  VLOG_INFO("Registered {} builtin tools", registry.len());
  return registry;
}

ToolRegistry ToolRegistry::builtin_with_desktop() {
  ToolRegistry registry = builtin();
  registry.set_desktop_client(DesktopClient());
  VLOG_INFO("Registered {} builtin tools + 24 desktop tools", registry.len());
  return registry;
}

}  // namespace velkor::tools
