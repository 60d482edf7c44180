#pragma once
// The engine as the agents see it (runtime::WorkflowEngine): the leader loop and the workflow-design agent
// refresh the store, resolve and validate ids, lend their model client and tools, and run a workflow to
// its end while they wait.

#include <memory>

#include "core/tool_types.hpp"  // workflow_tools.hpp names ToolResult without including it
#include "runtime/workflow_tools.hpp"
#include "wfengine/engine.hpp"

namespace velkor::wfengine {

RunSource run_source_of(runtime::Mode mode);

// A run's HUD update ({text, phase} and, for a step, its step_kind, which the HUD shows as the step's icon)
// told to `emitter` as the agent event the windows draw the HUD from.
void emit_hud_update(agent::EventEmitter& emitter, const Json& update);

class AgentWorkflowPort final : public runtime::WorkflowEngine {
 public:
  explicit AgentWorkflowPort(std::shared_ptr<wfengine::WorkflowEngine> engine) : engine_(std::move(engine)) {}

  [[nodiscard]] Status refresh() override;
  std::vector<std::string> list_ids() override;
  std::optional<runtime::WorkflowValidation> validate(const std::string& id,
                                                      const std::vector<ToolDefinition>& schemas) override;
  void lend(std::shared_ptr<llm::ApiClient> client, std::shared_ptr<const tools::ToolRegistry> tools,
            const llm::ClientFactory* factory) override;
  [[nodiscard]] Result<std::string> execute(const std::string& id, std::optional<Json> inputs,
                                            workflow::CallerSecrets secrets, runtime::WorkflowToolRunner runner,
                                            agent::EventEmitter* emitter, runtime::Mode source) override;
  bool take_user_cancelled() override { return engine_->take_user_cancelled(); }
  std::optional<std::string> cancel_hud_owner() override { return engine_->cancel_hud_owner(); }
  std::shared_ptr<const workflow::Workflow> definition(const std::string& id) override;
  std::vector<std::string> call_errors(const workflow::Workflow& wf) override;
  std::optional<std::string> load_error(const std::string& id) override;
  std::filesystem::path knowledge_root() const override { return engine_->options().knowledge_root; }

 private:
  std::shared_ptr<wfengine::WorkflowEngine> engine_;
};

}  // namespace velkor::wfengine
