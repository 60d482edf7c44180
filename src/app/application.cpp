#include "app/application.hpp"

#include "app/app_state.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/run/live_agents.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "utils/paths.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app {

enhanced::ModeDeps enhanced_mode_deps(AppState& state) {
  return enhanced::ModeDeps{.config_file = state.config_override_path,
                            .settings = state.services.settings,
                            .current_mode = state.current_mode,
                            .modes = state.workflow_enhanced_modes,
                            .effective = state.workflow_enhanced_effective,
                            .session = state.session,
                            .agents = *state.agents,
                            .signals = state.signals,
                            .shelf = state.conversation_shelf};
}

EventSources event_sources(AppState& state) {
  return EventSources{.mobile_sender = state.mobile_sender, .event_seq = state.event_seq};
}

run::RunDeps run_deps(AppState& state) {
  const auto profile_inputs = [services = state.services, backend = state.workflow_backend] {
    return ToolProfileInputs{.services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools)
                                                        : nullptr,
                             .areas = application_tool_areas(services, backend),
                             .project_dir = active_project_dir(services)};
  };
  return run::RunDeps{
      .connection = state.model_connection,
      .agents = state.agents,
      .session = state.session,
      .execution = state.execution,
      .signals = state.signals,
      .cancel_flag = state.cancel_flag,
      .pause_flag = state.pause_flag,
      .current_mode = state.current_mode,
      .tool_permissions = state.tool_permissions,
      .automation_gate = state.automation_gate,
      .relation = state.relation,
      .deferred_wakes = state.deferred_wakes,
      .doorbell = state.services.doorbell,
      .refine_runner = state.refine_runner,
      .stamps = state.stamps(),
      .events = event_sources(state),
      .enhanced = enhanced_mode_deps(state),
      .database = state.services.database,
      .folder = state.services.folder,
      .settings = state.services.settings,
      .opencode = state.services.opencode,
      .tools = state.services.tools,
      .task_runs = state.services.task_runs,
      .prompts = state.services.prompts,
      .workflow_port = state.workflow_port,
      .leader_tools =
          [profile_inputs, shared = state.services.tool_registry] {
            const auto application = shared->snapshot();
            if (auto client = application->desktop_client()) {
              auto tools = leader_tools_with_desktop(profile_inputs(), *client);
              // The UI-tree backend installed on the application's registry serves the leader's runs too.
              tools.set_semantic_backend(application->semantic_backend());
              return tools;
            }
            return leader_tools(profile_inputs());
          },
      .exec_tools = [profile_inputs] { return exec_tools(profile_inputs()); },
      .workflow_tools = [profile_inputs] { return work_agent_tools(profile_inputs()); }};
}

llm_config::ModelSettingsDeps model_settings_deps(AppState& state) {
  return llm_config::ModelSettingsDeps{.where = state.services.config,
                                       .settings = state.services.settings,
                                       .override_path = state.config_override_path,
                                       .auth = state.services.auth,
                                       .opencode = state.services.opencode,
                                       .connection = state.model_connection,
                                       .agents = *state.agents,
                                       .session = state.session};
}

ConfigSettingsDeps config_settings_deps(AppState& state) {
  return ConfigSettingsDeps{
      .where = state.services.config,
      .config = state.services.settings->config_source(),
      .override_path = state.config_override_path,
      .connection = &state.model_connection};
}

run::KeptConversations kept_conversations(AppState& state) {
  return run::KeptConversations{
      .agents = *state.agents, .current_mode = state.current_mode, .shelf = state.conversation_shelf};
}

shelf::ShelfDeps application_shelf_deps(AppState& state) {
  shelf::ShelfDeps deps;
  deps.database = state.services.database;
  deps.signals = state.signals;
  deps.mode = state.current_mode;
  deps.agents = state.agents;
  deps.workflow_enhanced_for = [&modes = state.workflow_enhanced_modes](const std::string& id) {
    auto guard = modes.lock_checked();
    if (!guard) return false;
    auto it = (*guard)->find(id);
    return it != (*guard)->end() && it->second;
  };
  // The conversation a switch or resume makes active brings its own enhanced choice; a pending one is void.
  deps.set_workflow_enhanced_mode = [mode = enhanced_mode_deps(state)](bool on) {
    mode.effective = on;
    enhanced::clear_pending_workflow_enhanced_mode(mode);
  };
  deps.legacy_dir = state.services.folder->config() / "sessions";
  deps.preferences = [settings = state.services.settings] { return settings->preferences(); };
  return deps;
}

std::shared_ptr<run::RunService> make_run_service(AppState& state, std::shared_ptr<WindowShell> shell,
                                                  run::RunOptions options) {
  const run::ShelfHooks& given = options.shelf;
  if (!given.stored_mode && !given.archive_active && !given.register_session_birth && !given.flush_active_mirror &&
      !given.persist_and_mirror) {
    options.shelf = run::run_service_hooks(state.conversation_shelf);
  }
  if (!options.hooks.any()) options.hooks = run::startup_hooks(run::hooks_file(state.services.folder->config()));
  if (!options.workflow_engine) options.workflow_engine = [port = state.workflow_port] { return port; };
  return std::make_shared<run::RunService>(run_deps(state), std::move(shell), std::move(options));
}

}  // namespace velkor::app
