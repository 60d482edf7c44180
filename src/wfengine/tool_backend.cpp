/*
 * Builds the two callbacks through which tools run and validate workflows. Each call locks the
 * engine and the registry anew, then turns the engine's result or error into a tool outcome.
 */
#include "wfengine/tool_backend.hpp"

#include <fmt/format.h>

#include "core/automation_gate.hpp"
#include "runtime/workflow_tools.hpp"
#include "tools/registry.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {

namespace {

// Weak references, so a stored backend keeps neither object alive; the callbacks copy this struct
// and outlive the builder's arguments.
struct Held {
  std::weak_ptr<WorkflowEngine> engine;
  std::weak_ptr<const tools::ToolRegistry> tools;
};

}  // namespace

std::shared_ptr<const agent_tools::WorkflowToolBackend> workflow_tool_backend(
    const std::shared_ptr<WorkflowEngine>& shared_engine, const std::shared_ptr<const tools::ToolRegistry>& registry) {
  auto backend = std::make_shared<agent_tools::WorkflowToolBackend>();
  const Held held{shared_engine, registry};
  backend->run = [held](const std::string& id, std::optional<Json> inputs,
                        const tools::ToolRun& call) -> tools::ToolOutcome {
    // The locked pointers hold both objects until the call returns, even if their other owners let
    // go during a long run.
    const auto engine = held.engine.lock();
    const auto app_tools = held.tools.lock();
    if (!engine || !app_tools) return ToolResult::failure(std::string(agent_tools::kWorkflowEngineUnavailable));
    std::vector<std::string> ids;
    for (const auto& row : engine->store().list()) ids.push_back(row.id);
    // The given id is resolved against the ids stored at this moment, so a failure to resolve ends
    // the call before anything runs.
    auto resolved = runtime::resolve_workflow_id(id, ids);
    if (!resolved) return ToolResult::failure(resolved.error());
    ExecuteRequest request;
    request.workflow_id = *resolved;
    request.inputs = std::move(inputs);
    request.tools = registry_tool_runner(app_tools, call.execution_owner, engine->options().unattended_rules);
    request.source = RunSource::Ui;
    auto summary = engine->execute_workflow(std::move(request));
    if (!summary) return ToolResult::failure(summary.error().to_string());
    return ToolResult{.success = true, .output = std::move(*summary), .error = std::nullopt, .exit_code = std::nullopt};
  };
  // Unlike `run`, this hands the id to the store as given, without the resolving step.
  backend->validate = [held](const std::string& id) -> tools::ToolOutcome {
    const auto engine = held.engine.lock();
    const auto app_tools = held.tools.lock();
    if (!engine || !app_tools) return ToolResult::failure(std::string(agent_tools::kWorkflowEngineUnavailable));
    auto wf = engine->store().get(id);
    if (!wf) {
      // A definition on disk that does not read is named with what is wrong in it, not as missing.
      return ToolResult::failure(engine->store().validation_load_error(id).value_or(fmt::format("Workflow '{}' not found", id)));
    }
    const auto report = engine->validate(*wf, app_tools->get_schemas());
    const Json answer = {{"passed", report.passed}, {"errors", report.errors}, {"warnings", report.warnings}};
    // Success means that the check took place, not that the workflow passed: a report with one
    // error still gives success and exit code 0, with `passed` false in the JSON.
    return ToolResult{.success = true, .output = answer.dump(), .error = std::nullopt, .exit_code = 0};
  };
  return backend;
}

}  // namespace velkor::wfengine
