#pragma once
// The tool areas the application adds to every profile's registry, in order, over its services.

#include <memory>
#include <vector>

#include "agent_tools/process_tools.hpp"
#include "app/tool_profiles.hpp"

namespace velkor::shell {

struct Services;

// `workflow_backend`: the slot the registries' workflow_run and workflow_validate read (a fresh empty one
// when null).
std::vector<AreaTools> application_tool_areas(const Services& services,
                                              std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend = nullptr);

}  // namespace velkor::shell
