#pragma once
// The application's tool profiles: one registry per agent kind, composed from the tool library's own
// registrations and the tools each area registers with its captured services. Profiles differ in the
// tools they hold, the desktop switch and the desktop client. The application composes each profile once,
// over the same area services as its own registry (one knowledge engine, one set of journal locks), and
// keeps it beside that registry; a run takes a profile view of it (profile_view below), which is a view of
// the application's registry (ToolRegistry::view_of) whose handles it then serves through.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::app {

enum class ToolProfile { Exec, Leader, WorkAgent, Builtin };

// An area's registration (register_<area>_tools bound to the area's services): adds the tools the area
// offers `profile`, replacing stand-ins of the same name.
using AreaTools = std::function<void(tools::ToolRegistry& registry, ToolProfile profile)>;

struct ToolProfileInputs {
  // Shared by every registry built from these inputs; null: fresh in-memory services per registry.
  std::shared_ptr<const tools::ToolServices> services;
  // Applied in order after the profile's own tools.
  std::vector<AreaTools> areas;
  // The active project folder the file tools resolve relative paths against, as the published preferences
  // hold it (null: no project, the working directory).
  std::function<std::string()> project_dir;
};

// The execution sub-agent: the base tools, desktop switch off.
tools::ToolRegistry exec_tools(const ToolProfileInputs& inputs);
// The leader: base, request_user_input, the leader-only set, workflow_run and workflow_validate.
tools::ToolRegistry leader_tools(const ToolProfileInputs& inputs);
tools::ToolRegistry leader_tools_with_desktop(const ToolProfileInputs& inputs, tools::DesktopClient client);
// The workflow-design agent: base, request_user_input and the workflow-only set, with its own client.
tools::ToolRegistry work_agent_tools(const ToolProfileInputs& inputs);
// The application's registry: base, request_user_input, planning, workflow_run, workflow_validate,
// schedule_cron and wf_call.
tools::ToolRegistry builtin_tools(const ToolProfileInputs& inputs);
tools::ToolRegistry builtin_tools_with_desktop(const ToolProfileInputs& inputs);

// The profile's registry as its function above composes it (the leader's without a desktop client).
tools::ToolRegistry compose_profile(const ToolProfileInputs& inputs, ToolProfile profile);
// Installs on the application's registry the composer of the agent profiles over `inputs`.
void compose_profiles_from(tools::SharedToolRegistry& application, ToolProfileInputs inputs);
// A view of the profile's registry the application keeps (composed the first time it is asked for); the
// leader's holds the application's desktop client when the application has one. Nothing when no composer
// was installed.
std::optional<tools::ToolRegistry> profile_view(const tools::SharedToolRegistry& application, ToolProfile profile);

}  // namespace velkor::app
