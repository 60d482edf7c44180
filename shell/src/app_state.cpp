/*
 * Assembles the shell's application state and tells how many seconds have passed since its
 * recorded moments. build() loads the stored settings, then makes the signals, the automation
 * gate, the tool registry and the workflow engine and joins them; the last constructor takes the
 * resulting Parts over into the members. Registry, engine and state are all given the same
 * signals. The workflow tools reach the engine through a slot that is handed out empty and filled
 * once the engine exists, and the destructor empties it again.
 */
#include "src/app_state.hpp"

#include "wfengine/engine.hpp"
#include "wfengine/engine_agent_port.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/tool_backend.hpp"

#include "config/config_loader.hpp"
#include "config/refine_threshold.hpp"
#include "src/interaction/refine.hpp"
#include "src/shelf/commands.hpp"
#include "src/tool_areas.hpp"
#include "src/tool_profiles.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace velkor::shell {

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
  std::shared_ptr<wfengine::WorkflowEngine> engine;
  RuntimeContext runtime;
  MobileServerConfig mobile_config;
};

namespace {

class PendingStepDispatcher final : public workflow::StepRunner {
 public:
  Result<std::string> run_step(workflow::RunContext&, const workflow::Step& step, const workflow::StepPath&,
                               std::uint32_t) override {
    return fail(VelkorError::agent("步骤 '" + step.name + "' 无法执行：工作流步骤执行器尚未接入此版本"));
  }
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
  const std::filesystem::path dir = config_dir();
  p.relation = read_relation(dir / "relation.json");
  p.tool_permissions_path = dir / "tool_permissions.json";
  p.permissions = load_tool_permissions(p.tool_permissions_path);

  p.signals = new_shared_signals();
  p.gate = AutomationGate::create();

  // The tool areas below take this slot before there is an engine to put in it; it is filled
  // further down, after the engine has been made.
  p.workflow_backend = std::make_shared<agent_tools::WorkflowBackendSlot>();
  p.registry = builtin_tools_with_desktop(ToolProfileInputs{
      .services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools)
                                 : std::make_shared<const tools::ToolServices>(tools::ToolServices::in_memory()),
      .areas = application_tool_areas(services, p.workflow_backend)});
  // These setters run before the registry is cloned for the workflow backend, so the clone is
  // taken from a registry that is already wired.
  p.registry.set_signals(p.signals);
  p.registry.set_automation_gate(p.gate);
  p.registry.set_cancel_flag(p.cancel_flag);
  p.registry.set_service_bridges(services.bridges);

  p.engine = std::make_shared<wfengine::WorkflowEngine>(
      wfengine::EngineOptions{.workflows_root = plugin_root() / "workflows", .workspace_root = workspace_root()},
      [](wfengine::WorkflowEngine&) { return std::make_unique<PendingStepDispatcher>(); });
  p.engine->set_signals(p.signals);
  // Runs from the window, schedules and plugins wait for an agent run to finish; the predicate only reads
  // the shared stage, never the engine.
  p.engine->set_busy_provider([signals = p.signals] { return signals.execution_stage() != kStageIdle; });
  *p.workflow_backend->lock() =
      wfengine::workflow_tool_backend(p.engine, std::make_shared<const tools::ToolRegistry>(p.registry.clone()));

  p.runtime.metadata_tasks = MetadataTasks{};
  p.runtime.refine_force_threshold = config::read_refine_force_threshold_from_config_toml(services.config).value_or(
      RuntimeContext::kDefaultRefineForceThreshold);
  // Assigned without a move because the constructor reads p.permissions again for the state's own
  // locked copy.
  p.runtime.tool_permissions = p.permissions;

  p.mobile_config = mobile_server::load_config();
  return p;
}

AppState::AppState(const Clock& clock) : AppState(Services::for_application(), clock) {}

// The target constructor takes Services&&, so std::move(s) only binds a reference here and
// build(s) still reads intact services, whichever argument is evaluated first. With a by-value
// parameter, build could see them already moved from.
AppState::AppState(Services s, const Clock& clock) : AppState(std::move(s), build(s), clock) {}

// config_override_path reads the member services, since s has been moved from by then; services
// must therefore stay declared before it in the class. p.engine is copied, not moved, because
// workflow_engine and workflow_port both need it. Only the clock's address is kept, so the clock
// has to outlive the state.
AppState::AppState(Services&& s, Parts p, const Clock& clock)
    : services(std::move(s)),
      tool_registry(std::move(p.registry)),
      runtime(std::move(p.runtime)),
      config_override_path(services.config.override_path.value_or(std::filesystem::path())),
      tool_permissions_path(std::move(p.tool_permissions_path)),
      tool_permissions(std::make_shared<Locked<ToolPermissions>>(p.permissions)),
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
      automation_gate(std::move(p.gate)),
      mobile_config(std::make_shared<RwLocked<MobileServerConfig>>(std::move(p.mobile_config))),
      relation(std::make_shared<RwLocked<std::optional<agent::RelationConfig>>>(std::move(p.relation))),
      clock_(&clock) {
  // Made in the body, when the initialisers above have run, because the shelf is given the state
  // itself.
  conversation_shelf = shelf::make_application_shelf(*this);
  refine_runner = std::make_shared<interaction::RefineRunnerSlot>();
}

// The workflow tools' backend holds a registry whose workflow tools hold the slot again: emptying the slot
// breaks that ring so both go with the state.
AppState::~AppState() {
  if (workflow_backend) *workflow_backend->lock() = nullptr;
}

void AppState::record_process_start() {
  process_started_at_ms.store(static_cast<std::uint64_t>(now_unix_ms(*clock_)));
}

// Whole seconds since a stamp in Unix milliseconds, rounded down: from 10000 to 12999 is 2. A
// stamp of 0 means nothing was recorded and gives -1. If the clock has gone back behind the stamp
// the answer is 0; without that test the unsigned subtraction would wrap to a huge value.
std::int64_t AppState::elapsed_since(std::uint64_t stamp_ms) const {
  if (stamp_ms == 0) return -1;
  const auto now = static_cast<std::uint64_t>(now_unix_ms(*clock_));
  const std::uint64_t diff = now > stamp_ms ? now - stamp_ms : 0;
  return static_cast<std::int64_t>(diff / 1000);
}

// The stamp is loaded once and passed by value, so the test for 0 and the subtraction work on the
// same number.
std::int64_t AppState::elapsed_since_process_start() const { return elapsed_since(process_started_at_ms.load()); }
std::int64_t AppState::elapsed_since_completion() const { return elapsed_since(completed_at_ms.load()); }

}  // namespace velkor::shell
