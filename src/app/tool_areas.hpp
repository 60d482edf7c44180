#pragma once
// The tool areas the application adds to every profile's registry, in order, over its services.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_tools/process_tools.hpp"
#include "app/tool_profiles.hpp"

namespace velkor::app {

struct Services;

// `workflow_backend`: the slot the registries' workflow_run and workflow_validate read (a fresh empty one
// when null).
// The active project folder as the settings snapshot holds it.
std::function<std::string()> active_project_dir(const Services& services);

std::vector<AreaTools> application_tool_areas(const Services& services,
                                              std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend = nullptr);

}  // namespace velkor::app
