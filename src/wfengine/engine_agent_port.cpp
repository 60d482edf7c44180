/*
 * Lets agents work with the engine's stored workflows by turning their calls into store lookups
 * and engine requests, and the answers into the runtime's types. Nothing is cached here: ids,
 * definitions and load errors are asked of the engine's store at the time of the call, after
 * whatever refresh last loaded. The model client, tools and factory that lend hands over are set
 * on the engine itself, while the runner, secrets and HUD hook given to execute travel in that one
 * request.
 */
#include "wfengine/engine_agent_port.hpp"

#include "agent/events.hpp"
#include "llm/client_factory.hpp"
#include "workflow/compiler.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {

RunSource run_source_of(runtime::Mode mode) {
  switch (mode) {
    case runtime::Mode::Leader: return RunSource::Leader;
    case runtime::Mode::Workflow: return RunSource::Workflow;
    case runtime::Mode::Custom: return RunSource::Custom;
  }
  // Reached only for a value that matches no enumerator, which a cast can produce; such a run
  // counts as the leader's.
  return RunSource::Leader;
}

void emit_hud_update(agent::EventEmitter& emitter, const Json& update) {
  std::optional<std::string> step_kind;
  // A step_kind that is missing or not a string leaves the optional empty, while a missing text or
  // phase becomes an empty string.
  if (auto kind = update.find("step_kind"); kind != update.end() && kind->is_string()) step_kind = kind->get<std::string>();
  emitter.emit(agent::events::HudUpdate{update.value("text", ""), update.value("phase", ""), std::move(step_kind)});
}

Status AgentWorkflowPort::refresh() { return engine_->store().load_all(); }

std::vector<std::string> AgentWorkflowPort::list_ids() {
  std::vector<std::string> ids;
  for (const auto& row : engine_->store().list()) ids.push_back(row.id);
  return ids;
}

std::optional<runtime::WorkflowValidation> AgentWorkflowPort::validate(const std::string& id,
                                                                       const std::vector<ToolDefinition>& schemas) {
  auto wf = engine_->store().get(id);
  if (!wf) return std::nullopt;
  workflow::ValidationReport report = engine_->validate(*wf, schemas);
  return runtime::WorkflowValidation{.passed = report.passed, .errors = std::move(report.errors),
                                     .warnings = std::move(report.warnings)};
}

void AgentWorkflowPort::lend(std::shared_ptr<llm::ApiClient> client, std::shared_ptr<const tools::ToolRegistry> tools,
                             const llm::ClientFactory* factory) {
  engine_->set_llm_client(std::move(client));
  engine_->set_tools(std::move(tools));
  // The factory is copied, so the engine does not depend on how long the caller's pointer lives; a
  // null one leaves the factory set earlier in place.
  if (factory != nullptr) engine_->set_client_factory(std::make_shared<const llm::ClientFactory>(*factory));
}

Result<std::string> AgentWorkflowPort::execute(const std::string& id, std::optional<Json> inputs,
                                               workflow::CallerSecrets secrets, runtime::WorkflowToolRunner runner,
                                               agent::EventEmitter* emitter, runtime::Mode source) {
  ExecuteRequest request;
  request.workflow_id = id;
  request.inputs = std::move(inputs);
  request.secrets = std::move(secrets);
  request.tools = std::move(runner);
  request.source = run_source_of(source);
  request.fresh = false;
  if (emitter != nullptr) {
    // The hook keeps the bare pointer, so the emitter must outlive every call the engine makes to
    // it.
    request.hud = [emitter](const Json& update) { emit_hud_update(*emitter, update); };
  }
  return engine_->execute_workflow(std::move(request));
}

std::shared_ptr<const workflow::Workflow> AgentWorkflowPort::definition(const std::string& id) {
  auto wf = engine_->store().get(id);
  if (!wf) return nullptr;
  return std::make_shared<const workflow::Workflow>(std::move(*wf));
}

std::vector<std::string> AgentWorkflowPort::call_errors(const workflow::Workflow& wf) {
  return workflow::Compiler::validate_calls(wf, engine_->store());
}

std::optional<std::string> AgentWorkflowPort::load_error(const std::string& id) {
  return engine_->store().validation_load_error(id);
}

}  // namespace velkor::wfengine
