#pragma once
// workflow_run and workflow_validate for a call that reaches the tool registry instead of an agent's loop
// (a manual run from the tools page): the backend the registries' workflow tools read from their slot.

#include <memory>

#include "agent_tools/process_tools.hpp"
#include "wfengine/engine.hpp"

namespace velkor::wfengine {

std::shared_ptr<const agent_tools::WorkflowToolBackend> workflow_tool_backend(
    std::shared_ptr<WorkflowEngine> engine, std::shared_ptr<const tools::ToolRegistry> app_tools);

}  // namespace velkor::wfengine
