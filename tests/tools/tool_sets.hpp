#pragma once
// The tool sets the application's profiles give its agents, built here from the same registration
// routines, for tests of this library that need a realistic registry (the profiles themselves are
// tested with the application).

#include <memory>

#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"

namespace velkor::tools::tool_sets {

// The execution sub-agent's: the base tools, desktop switch off, declarations loaded.
inline ToolRegistry exec_set(std::shared_ptr<const ToolServices> services = nullptr) {
  ToolRegistry registry(std::move(services));
  register_base_tools(registry);
  registry.set_automation_tools_enabled(false);
  registry.load_depends_from_file();
  return registry;
}

// The leader's: base, request_user_input, the leader-only set, workflow_run and workflow_validate.
inline ToolRegistry leader_set(std::shared_ptr<const ToolServices> services = nullptr) {
  ToolRegistry registry(std::move(services));
  register_base_tools(registry);
  register_request_user_input(registry);
  register_leader_only_tools(registry);
  register_workflow_run(registry);
  register_workflow_validate(registry);
  registry.load_depends_from_file();
  return registry;
}

}  // namespace velkor::tools::tool_sets
