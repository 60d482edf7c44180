#include "app/workflows.hpp"

#include "agent/prompts_services.hpp"
#include "agent_tools/process_tools.hpp"
#include "app/automation.hpp"
#include "app/emitter.hpp"
#include "app/model_settings/model_plan.hpp"
#include "app/run/leader_runtime.hpp"
#include "app/schedules.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "app/tool_areas.hpp"
#include "security/guard.hpp"
#include "llm/client_factory.hpp"
#include "tools/declared_tools.hpp"
#include "tools/registry.hpp"
#include "utils/data_folder.hpp"
#include "wfengine/chat_agents.hpp"
#include "wfengine/chat_step.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_agent_port.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/step_bodies.hpp"
#include "wfengine/tool_backend.hpp"
#include "workflow/dispatch.hpp"

namespace velkor::app {

namespace {

// The steps of workflow runs: the dispatcher, with the chat-agent and MCP steps it hands to their bodies.
class ProgramSteps final : public workflow::StepRunner {
 public:
  ProgramSteps(wfengine::ChatStepDeps chat, std::shared_ptr<mcp::McpPool> mcp, std::shared_ptr<session::MediaFolder> media)
      : bodies_(std::move(chat), std::move(mcp), std::move(media)), dispatcher_(workflow::DispatchOptions{.external = &bodies_}) {}

  Result<std::string> run_step(workflow::RunContext& run, const workflow::Step& step, const workflow::StepPath& path,
                               std::uint32_t depth) override {
    return dispatcher_.run_step(run, step, path, depth);
  }

 private:
  wfengine::StepBodies bodies_;
  workflow::StepDispatcher dispatcher_;
};

// Deleting a workflow deletes the saved chat agents only it used.
class StoredChatAgents final : public wfengine::ChatAgentProfiles {
 public:
  explicit StoredChatAgents(std::shared_ptr<wfengine::ChatAgentStore> store) : store_(std::move(store)) {}
  Status delete_profile(const std::string& agent_id) override {
    if (auto removed = store_->remove_by_id(agent_id); !removed) return fail(VelkorError::agent(removed.error()));
    return {};
  }

 private:
  std::shared_ptr<wfengine::ChatAgentStore> store_;
};

}  // namespace

Workflows::Workflows(const Services& services, const Automation& automation, const SharedSignals& signals,
                     tools::ToolRegistry& registry, std::shared_ptr<agent_tools::WorkflowBackendSlot> backend,
                     const EventHub& events)
    : backend_(std::move(backend)) {
  const DataFolder& folder = *services.folder;
  chat_agents_ = std::make_shared<wfengine::ChatAgentStore>(
      wfengine::ChatAgentStore::default_dir(folder.workspace_root()),
      wfengine::max_iterations_from(services.settings->config_source()));
  // A chat step's tool calls pass the agent's permission switches and security rules, unattended: what
  // would ask the user is refused.
  const auto places = security::WritePlaces::of(folder, active_project_dir(services));
  auto chat_gate = wfengine::UnattendedToolGate::for_registry(
      registry, automation.permission_reader(),
      std::make_shared<security::SecurityGuard>(-1, places));
  // What a chat step's tools answer reaches its model through the leader's output filter and scan of
  // outside text. The step runs no hook scripts.
  auto chat_guards =
      std::make_shared<run::ShellToolCallGuards>(hooks::HookConfig{}, folder.project_root(), active_project_dir(services));
  engine_ = std::make_shared<wfengine::WorkflowEngine>(
      wfengine::EngineOptions{.workflows_root = folder.plugin_root() / "workflows",
                              .config = services.settings->config_source(),
                              .knowledge_root = folder.knowledge_docs_root(),
                              .opencode = services.opencode,
                              .unattended_rules = std::make_shared<security::WriteRule>(places)},
      [&](wfengine::WorkflowEngine& engine) {
        wfengine::ChatStepDeps chat{
            .models = [&engine] {
              auto models = engine.run_models();
              return wfengine::ChatModels{std::move(models.client), std::move(models.factory)};
            },
            .agents = chat_agents_,
            .gate = chat_gate,
            .knowledge_root = engine.options().knowledge_root,
            .guards = chat_guards,
            .declared = [&engine](std::string_view tool) {
              if (auto registry = engine.tools()) return registry->declared(tool);
              const tools::ToolDeclaration* own = tools::declared_or_family(tool);
              return own != nullptr ? *own : tools::ToolDeclaration{};
            }};
        // The pictures of MCP steps are kept where the agents' pictures for a model without sight are.
        return std::make_unique<ProgramSteps>(std::move(chat), services.mcp, services.prompts->media);
      });
  engine_->set_chat_agent_profiles(std::make_shared<StoredChatAgents>(chat_agents_));
  // A run from the window, a schedule, a debug session or a plugin, and a scoped edit, talk to the model
  // the models page binds to the workflow role, as the settings are when they begin.
  engine_->set_model_resolver([settings = services.settings, opencode = services.opencode]()
                                  -> wfengine::WorkflowEngine::ModelsFound {
    auto plan = llm_config::plan_models(*settings, {"workflow"});
    if (!plan) return std::unexpected(plan.error().to_string());
    auto factory = std::make_shared<llm::ClientFactory>(plan->registry);
    factory->set_opencode_session(opencode);
    const llm_config::RoleModel& role = plan->role("workflow");
    auto client = factory->create_client_for(role.provider, role.model);
    if (!client) return std::unexpected(client.error().to_string());
    return wfengine::WorkflowEngine::RunModels{std::move(*client), std::move(factory)};
  });
  engine_->set_signals(signals);
  // Runs from the window, schedules and plugins wait for an agent run to finish; the predicate only reads
  // the shared stage, never the engine.
  engine_->set_busy_provider([signals] { return signals.execution_stage() != kStageIdle; });
  // A run nobody's agent watches owns the HUD as any run does: its start, steps, waits and end show there,
  // where its pause, 继续 and stop act on it.
  engine_->set_run_hud([hub = events](const Json& update) mutable { wfengine::emit_hud_update(hub, update); });
  schedules_ = std::make_shared<ProgramSchedules>(engine_, automation.gate(), registry, folder);
  backend_tools_ = std::make_shared<const tools::ToolRegistry>(registry.clone());
  *backend_->lock() = wfengine::workflow_tool_backend(engine_, backend_tools_);
  port_ = std::make_shared<wfengine::AgentWorkflowPort>(engine_);
  runs_ = std::make_shared<wfengine::RunTasks>();
}

Workflows::~Workflows() = default;

std::function<std::vector<AreaTools>()> Workflows::tool_areas(const Services& services) const {
  return [services, backend = backend_] { return application_tool_areas(services, backend); };
}

void Workflows::stop() { runs_->stop(*engine_); }

}  // namespace velkor::app
