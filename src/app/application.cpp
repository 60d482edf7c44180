#include "app/application.hpp"

#include "agent_tools/process_tools.hpp"
#include "app/interaction/refine.hpp"
#include "app/run/live_agents.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/settings_service.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "tools/tool_services.hpp"
#include "utils/data_folder.hpp"
#include "utils/paths.hpp"

namespace velkor::app {

namespace {

// The application's tool registry, wired to the run state's signals and stop switch, the automation gate
// and the services' bridges; its workflow tools read `backend`.
ToolRegistry application_tools(const Services& services, const Automation& automation, const RunState& run,
                               const std::shared_ptr<agent_tools::WorkflowBackendSlot>& backend) {
  ToolRegistry registry = builtin_tools_with_desktop(ToolProfileInputs{
      .services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools)
                                 : std::make_shared<const tools::ToolServices>(tools::ToolServices::in_memory()),
      .areas = application_tool_areas(services, backend),
      .project_dir = active_project_dir(services)});
  registry.set_signals(run.signals());
  registry.set_automation_gate(automation.gate());
  registry.set_cancel_flag(run.cancel_flag());
  registry.set_service_bridges(services.bridges);
  return registry;
}

}  // namespace

Application::Application(const Clock& clock) : Application(Services::for_application(), clock) {}

Application::Application(Services services, const Clock& clock)
    : services_(std::move(services)),
      automation_(services_.folder->config()),
      run_(clock),
      model_(services_, automation_.loaded_permissions()),
      phone_(services_.folder->config()),
      conversations_(application_shelf_deps(services_, run_)) {
  auto backend = std::make_shared<agent_tools::WorkflowBackendSlot>();
  ToolRegistry registry = application_tools(services_, automation_, run_, backend);
  workflows_ = std::make_unique<Workflows>(services_, automation_, run_.signals(), registry, std::move(backend));
  services_.tool_registry = std::make_shared<tools::SharedToolRegistry>(std::move(registry));
}

Application::~Application() = default;

enhanced::ModeDeps enhanced_mode_deps(const Services& services, const ModelState& model, RunState& run,
                                      const Conversations& conversations) {
  return enhanced::ModeDeps{.config_file = model.config_file(),
                            .settings = services.settings,
                            .current_mode = run.current_mode(),
                            .modes = run.enhanced_modes(),
                            .effective = run.enhanced_effective(),
                            .run = run,
                            .agents = *run.agents(),
                            .signals = run.signals(),
                            .shelf = conversations.shelf()};
}

EventSources event_sources(RunState& run, PhoneDoor& /*phone: its server joins the hub while it runs*/) {
  return EventSources{.hub = run.events(), .event_seq = run.event_seq()};
}

run::RunDeps run_deps(const Services& services, ModelState& model, RunState& run, const Automation& automation,
                      const Workflows& workflows, PhoneDoor& phone, const Conversations& conversations) {
  const auto profile_inputs = [services, backend = workflows.backend()] {
    return ToolProfileInputs{.services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools)
                                                        : nullptr,
                             .areas = application_tool_areas(services, backend),
                             .project_dir = active_project_dir(services)};
  };
  // A run's registry serves through the application's handles (the schedule callback, the bridges).
  const auto serve = [shared = services.tool_registry](ToolRegistry tools) {
    tools.share_application_handles(*shared->snapshot());
    return tools;
  };
  return run::RunDeps{
      .connection = model.connection(),
      .agents = run.agents(),
      .session = run.session(),
      .execution = run.execution(),
      .signals = run.signals(),
      .cancel_flag = run.cancel_flag(),
      .pause_flag = run.pause_flag(),
      .current_mode = run.current_mode(),
      .tool_permissions = automation.permissions(),
      .automation_gate = automation.gate(),
      .relation = phone.relation(),
      .deferred_wakes = run.deferred_wakes(),
      .doorbell = services.doorbell,
      .refine_runner = conversations.refine_runner(),
      .stamps = run.stamps(),
      .events = event_sources(run, phone),
      .enhanced = enhanced_mode_deps(services, model, run, conversations),
      .database = services.database,
      .folder = services.folder,
      .settings = services.settings,
      .opencode = services.opencode,
      .tools = services.tools,
      .task_runs = services.task_runs,
      .prompts = services.prompts,
      .workflow_port = workflows.port(),
      .leader_tools =
          [profile_inputs, serve, shared = services.tool_registry] {
            const auto application = shared->snapshot();
            if (auto client = application->desktop_client()) {
              auto tools = leader_tools_with_desktop(profile_inputs(), *client);
              // The UI-tree backend installed on the application's registry serves the leader's runs too.
              tools.set_semantic_backend(application->semantic_backend());
              tools.share_application_handles(*application);
              return tools;
            }
            return serve(leader_tools(profile_inputs()));
          },
      .exec_tools = [profile_inputs, serve] { return serve(exec_tools(profile_inputs())); },
      .workflow_tools = [profile_inputs, serve] { return serve(work_agent_tools(profile_inputs())); }};
}

llm_config::ModelSettingsDeps model_settings_deps(const Services& services, ModelState& model, RunState& run) {
  return llm_config::ModelSettingsDeps{.where = services.config,
                                       .settings = services.settings,
                                       .override_path = model.config_file(),
                                       .auth = services.auth,
                                       .connection = model.connection(),
                                       .agents = *run.agents(),
                                       .backed_up_conversation = [&run] { return run.backed_up_conversation(); }};
}

ConfigSettingsDeps config_settings_deps(const Services& services, ModelState& model) {
  return ConfigSettingsDeps{.where = services.config,
                            .config = services.settings->config_source(),
                            .override_path = model.config_file(),
                            .connection = &model.connection()};
}

run::KeptConversations kept_conversations(RunState& run, const Conversations& conversations) {
  return run::KeptConversations{
      .agents = *run.agents(), .current_mode = run.current_mode(), .shelf = conversations.shelf()};
}

shelf::ShelfDeps application_shelf_deps(const Services& services, RunState& run) {
  shelf::ShelfDeps deps;
  deps.database = services.database;
  deps.signals = run.signals();
  deps.mode = run.current_mode();
  deps.agents = run.agents();
  deps.workflow_enhanced_for = [&modes = run.enhanced_modes()](const std::string& id) {
    auto guard = modes.lock_checked();
    if (!guard) return false;
    auto it = (*guard)->find(id);
    return it != (*guard)->end() && it->second;
  };
  // The conversation a switch or resume makes active brings its own enhanced choice; a pending one is void.
  deps.set_workflow_enhanced_mode = [&effective = run.enhanced_effective(), &session = run.session()](bool on) {
    effective = on;
    if (auto pending = session.lock_checked()) (*pending)->pending_workflow_enhanced.reset();
  };
  deps.legacy_dir = services.folder->config() / "sessions";
  deps.preferences = [settings = services.settings] { return settings->preferences(); };
  return deps;
}

std::shared_ptr<run::RunService> make_run_service(const Services& services, ModelState& model, RunState& run,
                                                  const Automation& automation, const Workflows& workflows,
                                                  PhoneDoor& phone, const Conversations& conversations,
                                                  std::shared_ptr<WindowShell> shell, run::RunOptions options) {
  const run::ShelfHooks& given = options.shelf;
  if (!given.stored_mode && !given.archive_active && !given.register_session_birth && !given.flush_active_mirror &&
      !given.persist_and_mirror) {
    options.shelf = run::run_service_hooks(conversations.shelf());
  }
  if (!options.hooks.any()) options.hooks = run::startup_hooks(run::hooks_file(services.folder->config()));
  if (!options.workflow_engine) options.workflow_engine = [port = workflows.port()] { return port; };
  return std::make_shared<run::RunService>(run_deps(services, model, run, automation, workflows, phone, conversations),
                                           std::move(shell), std::move(options));
}

}  // namespace velkor::app
