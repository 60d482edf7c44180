#include "app/app_state.hpp"

#include "wfengine/engine.hpp"
#include "wfengine/engine_agent_port.hpp"
#include "wfengine/chat_agents.hpp"
#include "wfengine/chat_step.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/step_bodies.hpp"
#include "wfengine/tool_backend.hpp"

#include "config/config_loader.hpp"
#include "security/guard.hpp"
#include "workflow/dispatch.hpp"
#include "config/config_source.hpp"
#include "config/refine_threshold.hpp"
#include "app/interaction/refine.hpp"
#include "app/run/live_agents.hpp"
#include "app/schedules.hpp"
#include "app/settings_service.hpp"
#include "app/application.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "mobile/config.hpp"
#include "mobile/server.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app {

// Everything the constructor needs, made in the order the pieces depend on each other.
struct AppState::Parts {
  std::filesystem::path tool_permissions_path;
  std::optional<agent::RelationConfig> relation;
  ToolPermissions permissions;
  SharedSignals signals;
  std::shared_ptr<AutomationGate> gate;
  ToolRegistry registry;
  CancelFlag cancel_flag;
  std::shared_ptr<agent_tools::WorkflowBackendSlot> workflow_backend;
  std::shared_ptr<const ToolRegistry> workflow_backend_tools;
  std::shared_ptr<Locked<ToolPermissions>> permission_cell;
  std::shared_ptr<wfengine::ChatAgentStore> chat_agents;
  std::shared_ptr<wfengine::WorkflowEngine> engine;
  std::shared_ptr<ProgramSchedules> schedules;
  ModelConnection connection;
  std::string mobile_token;
};

namespace {

// The steps of workflow runs: the dispatcher, with the chat-agent and MCP steps it hands to their bodies.
class ProgramSteps final : public workflow::StepRunner {
 public:
  ProgramSteps(wfengine::ChatStepDeps chat, std::shared_ptr<mcp::McpPool> mcp)
      : bodies_(std::move(chat), std::move(mcp)), dispatcher_(workflow::DispatchOptions{.external = &bodies_}) {}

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

std::optional<agent::RelationConfig> read_relation(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto relation = agent::RelationConfig::parse(*text);
  if (!relation) return std::nullopt;
  return *relation;
}

}  // namespace

AppState::Parts AppState::build(const Services& services) {
  Parts p;
  const DataFolder& folder = *services.folder;
  const std::filesystem::path dir = folder.config();
  p.relation = read_relation(dir / "relation.json");
  p.tool_permissions_path = dir / "tool_permissions.json";
  p.permissions = load_tool_permissions(p.tool_permissions_path);

  p.signals = new_shared_signals();
  p.gate = AutomationGate::create();

  p.workflow_backend = std::make_shared<agent_tools::WorkflowBackendSlot>();
  p.registry = builtin_tools_with_desktop(ToolProfileInputs{
      .services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools)
                                 : std::make_shared<const tools::ToolServices>(tools::ToolServices::in_memory()),
      .areas = application_tool_areas(services, p.workflow_backend),
      .project_dir = active_project_dir(services)});
  p.registry.set_signals(p.signals);
  p.registry.set_automation_gate(p.gate);
  p.registry.set_cancel_flag(p.cancel_flag);
  p.registry.set_service_bridges(services.bridges);

  p.permission_cell = std::make_shared<Locked<ToolPermissions>>(p.permissions);
  p.chat_agents = std::make_shared<wfengine::ChatAgentStore>(wfengine::ChatAgentStore::default_dir(folder.workspace_root()),
                                                              wfengine::max_iterations_from(services.settings->config_source()));
  // A chat step's tool calls pass the agent's permission switches and security rules, unattended: what
  // would ask the user is refused.
  auto chat_gate = wfengine::UnattendedToolGate::for_registry(
      p.registry, [cell = p.permission_cell] { return *cell->lock(); }, std::make_shared<security::SecurityGuard>());
  p.engine = std::make_shared<wfengine::WorkflowEngine>(
      wfengine::EngineOptions{.workflows_root = folder.plugin_root() / "workflows",
                              .workspace_root = folder.workspace_root(),
                              .config = services.settings->config_source(),
                              .opencode = services.opencode},
      [&](wfengine::WorkflowEngine& engine) {
        wfengine::ChatStepDeps chat{
            .models = [&engine] { return wfengine::ChatModels{engine.llm_client(), engine.client_factory()}; },
            .agents = p.chat_agents,
            .gate = chat_gate,
            .knowledge_root = folder.knowledge_docs_root()};
        return std::make_unique<ProgramSteps>(std::move(chat), services.mcp);
      });
  p.engine->set_chat_agent_profiles(std::make_shared<StoredChatAgents>(p.chat_agents));
  p.engine->set_signals(p.signals);
  // Runs from the window, schedules and plugins wait for an agent run to finish; the predicate only reads
  // the shared stage, never the engine.
  p.engine->set_busy_provider([signals = p.signals] { return signals.execution_stage() != kStageIdle; });
  p.schedules = std::make_shared<ProgramSchedules>(p.engine, p.gate, p.registry, folder);
  p.workflow_backend_tools = std::make_shared<const tools::ToolRegistry>(p.registry.clone());
  *p.workflow_backend->lock() = wfengine::workflow_tool_backend(p.engine, p.workflow_backend_tools);

  p.connection.metadata_tasks = MetadataTasks{};
  p.connection.refine_force_threshold = config::read_refine_force_threshold(*services.settings->current()->config).value_or(
      ModelConnection::kDefaultRefineForceThreshold);
  p.connection.tool_permissions = p.permissions;

  p.mobile_token = mobile::load_config(mobile::config_path_in(dir)).token;
  return p;
}

AppState::AppState(const Clock& clock) : AppState(Services::for_application(), clock) {}

AppState::AppState(Services s, const Clock& clock) : AppState(std::move(s), build(s), clock) {}

AppState::AppState(Services&& s, Parts p, const Clock& clock)
    : services(std::move(s)),
      model_connection(std::move(p.connection)),
      agents(std::make_shared<run::LiveAgents>()),
      config_override_path(services.config.override_path.value_or(std::filesystem::path())),
      tool_permissions_path(std::move(p.tool_permissions_path)),
      tool_permissions(std::move(p.permission_cell)),
      cancel_flag(p.cancel_flag),
      pause_flag(std::make_shared<std::atomic<bool>>(false)),
      current_mode(std::make_shared<RwLocked<std::string>>(std::string("leader"))),
      signals(p.signals),
      event_seq(std::make_shared<std::atomic<std::uint64_t>>(0)),
      run_flag(std::make_shared<std::atomic<bool>>(false)),
      workflow_engine(p.engine),
      workflow_port(std::make_shared<wfengine::AgentWorkflowPort>(p.engine)),
      workflow_runs(std::make_shared<wfengine::RunTasks>()),
      workflow_backend(std::move(p.workflow_backend)),
      workflow_backend_tools(std::move(p.workflow_backend_tools)),
      chat_agents(std::move(p.chat_agents)),
      schedules(std::move(p.schedules)),
      automation_gate(std::move(p.gate)),
      mobile_token(std::make_shared<RwLocked<std::string>>(std::move(p.mobile_token))),
      mobile_server(std::make_shared<Locked<std::unique_ptr<mobile::MobileServer>>>()),
      relation(std::make_shared<RwLocked<std::optional<agent::RelationConfig>>>(std::move(p.relation))),
      clock_(&clock) {
  conversation_shelf = std::make_shared<shelf::Shelf>(application_shelf_deps(*this));
  refine_runner = std::make_shared<interaction::RefineRunnerSlot>();
  services.tool_registry = std::make_shared<tools::SharedToolRegistry>(std::move(p.registry));
}

AppState::~AppState() = default;

void AppState::record_process_start() { stamps().record_start(); }

std::int64_t AppState::elapsed_since_process_start() const {
  return seconds_since_stamp(process_started_at_ms.load(), *clock_);
}
std::int64_t AppState::elapsed_since_completion() const { return seconds_since_stamp(completed_at_ms.load(), *clock_); }

}  // namespace velkor::app
