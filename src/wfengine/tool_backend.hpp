#pragma once
// workflow_run and workflow_validate for a call that reaches the tool registry instead of an agent's loop
// (a manual run from the tools page): the backend the registries' workflow tools read from their slot.

#include <memory>

#include "agent_tools/process_tools.hpp"
#include "wfengine/engine.hpp"

namespace velkor::wfengine {

// The backend holds the engine and `app_tools` weakly: registries with workflow tools (the engine's own,
// `app_tools`) reach this backend through their slot, so a strong hold would keep them all alive for ever.
// The caller owns both for as long as the backend serves; once either is gone the tools answer that the
// engine is unavailable.
std::shared_ptr<const agent_tools::WorkflowToolBackend> workflow_tool_backend(
    const std::shared_ptr<WorkflowEngine>& engine, const std::shared_ptr<const tools::ToolRegistry>& app_tools);

}  // namespace velkor::wfengine
