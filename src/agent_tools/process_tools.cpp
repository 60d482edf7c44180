/*
 * Checks the id, reads the installed backend from the slot and hands the call on, returning the
 * backend's outcome unchanged or a failure when there is none.
 */
#include "agent_tools/process_tools.hpp"

#include "agent_tools/arguments.hpp"

namespace velkor::agent_tools {
namespace {

// Returns a copy of the shared pointer, so the backend outlives a run even if the slot is given
// another one meanwhile.
std::shared_ptr<const WorkflowToolBackend> backend_of(const WorkflowBackendSlot& slot) { return *slot.read(); }

}  // namespace

tools::ToolOutcome workflow_run(const WorkflowBackendSlot& slot, const Json& arguments, const tools::ToolRun& call) {
  const auto id = text_arg(arguments, "id");
  if (!id) return ToolResult::failure("workflow_run: missing id");
  const auto backend = backend_of(slot);
  if (!backend || !backend->run) return ToolResult::failure(std::string(kWorkflowEngineUnavailable));
  std::optional<Json> inputs;
  // Inputs that are not an object are passed on as none.
  if (arguments.contains("inputs") && arguments["inputs"].is_object()) inputs = arguments["inputs"];
  return backend->run(*id, std::move(inputs), call);
}

tools::ToolOutcome workflow_validate(const WorkflowBackendSlot& slot, const Json& arguments) {
  const auto id = text_arg(arguments, "id");
  if (!id) return ToolResult::failure("workflow_validate: missing id");
  const auto backend = backend_of(slot);
  if (!backend || !backend->validate) return ToolResult::failure(std::string(kWorkflowEngineUnavailable));
  return backend->validate(*id);
}

}  // namespace velkor::agent_tools
