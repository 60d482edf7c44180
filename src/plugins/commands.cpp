#include "plugins/commands.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/application.hpp"
#include "app/emitter.hpp"
#include "app/run/leader_runtime.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/model_settings/model_plan.hpp"
#include "app/settings_service.hpp"
#include "app/tool_profiles.hpp"
#include "app/ui_records.hpp"
#include "browser_tools/cookie_import.hpp"
#include "config/config_source.hpp"
#include "llm/client_factory.hpp"
#include "plugins/install.hpp"
#include "plugins/kv_store.hpp"
#include "plugins/manage.hpp"
#include "plugins/plugin_runs.hpp"
#include "plugins/registry.hpp"
#include "plugins/theme.hpp"
#include "security/guard.hpp"
#include "tools/registry.hpp"
#include "utils/data_folder.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"

namespace velkor::plugins {
namespace {

using Answer = std::expected<Json, std::string>;

struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &PathArgs::path)};
};
struct IdArgs {
  std::string id;
  static constexpr auto kArgs = std::tuple{command_arg("id", &IdArgs::id)};
};
struct EnableArgs {
  std::string id;
  bool enabled = false;
  static constexpr auto kArgs = std::tuple{command_arg("id", &EnableArgs::id), command_arg("enabled", &EnableArgs::enabled)};
};
struct PackArgs {
  std::string id;
  std::string destPath;
  static constexpr auto kArgs = std::tuple{command_arg("id", &PackArgs::id), command_arg("destPath", &PackArgs::destPath)};
};
struct SampleArgs {
  std::string sampleId;
  std::string destDir;
  static constexpr auto kArgs =
      std::tuple{command_arg("sampleId", &SampleArgs::sampleId), command_arg("destDir", &SampleArgs::destDir)};
};
struct KeyArgs {
  std::string id;
  std::string key;
  static constexpr auto kArgs = std::tuple{command_arg("id", &KeyArgs::id), command_arg("key", &KeyArgs::key)};
};
struct SetArgs {
  std::string id;
  std::string key;
  Json value;
  static constexpr auto kArgs =
      std::tuple{command_arg("id", &SetArgs::id), command_arg("key", &SetArgs::key), command_arg("value", &SetArgs::value)};
};
struct ChatArgs {
  std::string id;
  std::string message;
  std::optional<std::vector<app::HistoryArg>> history;
  static constexpr auto kArgs = std::tuple{command_arg("id", &ChatArgs::id), command_arg("message", &ChatArgs::message),
                                           command_arg("history", &ChatArgs::history)};
};
struct WorkflowListArgs {
  std::optional<std::string> pluginId;
  static constexpr auto kArgs = std::tuple{command_arg("pluginId", &WorkflowListArgs::pluginId)};
};
struct WorkflowRunArgs {
  std::string pluginId;
  std::string workflowId;
  static constexpr auto kArgs = std::tuple{command_arg("pluginId", &WorkflowRunArgs::pluginId),
                                           command_arg("workflowId", &WorkflowRunArgs::workflowId)};
};
struct ThemeArgs {
  std::string base;
  std::map<std::string, std::string> overrides;
  static constexpr auto kArgs =
      std::tuple{command_arg("base", &ThemeArgs::base), command_arg("overrides", &ThemeArgs::overrides)};
};

// The leader's model as the models page binds it, from one reading of the settings the chat goes by.
std::expected<ChatModel, std::string> leader_model(const app::Services& services) {
  const auto settings = services.settings->current();
  const auto& registry = settings->config->registry;
  if (!registry) return std::unexpected(render(TextCode::RunConfigUnreadable, {registry.error().to_string()}));
  auto plan = app::llm_config::plan_models(*settings, services.settings->config_source()->location(), *registry, {"leader"});
  if (!plan) return std::unexpected(plan.error().to_string());
  const app::llm_config::RoleModel& role = plan->role("leader");
  llm::ClientFactory factory(plan->registry);
  if (services.opencode) factory.set_opencode_session(services.opencode);
  auto client = factory.create_client_for(role.provider, role.model);
  if (!client) {
    return std::unexpected(render(TextCode::PluginClientNotMade, {role.provider, role.model, client.error().to_string()}));
  }
  return ChatModel{.client = std::move(*client), .provider = role.provider, .model = role.model, .config = plan->config};
}

}  // namespace

std::shared_ptr<PluginRunDeps> plugin_run_deps(app::Services& services, const SharedSignals& signals, const RunInbox& inbox,
                                               const CancelFlag& closing,
                                               const app::EventSources& events, app::Automation& automation,
                                               app::Workflows& workflows, app::Appearance& appearance,
                                               std::shared_ptr<app::WindowShell> shell,
                                               const std::shared_ptr<app::run::RunService>& runs) {
  auto deps = std::shared_ptr<PluginRunDeps>(new PluginRunDeps{
      .apps_root = apps_root_in(services.folder->plugin_root()),
      .runs = appearance,
      .gate = std::make_shared<PluginGate>(2),
      .automation = automation.gate(),
      .signals = signals,
      .inbox = inbox,
      .claim_stage = [&runs]() -> std::optional<app::StageLease> {
        if (!runs) return std::nullopt;
        return runs->claim_stage();
      },
      .prompts = [shell, events]() -> std::shared_ptr<agent::EventEmitter> {
        if (!shell) return nullptr;
        return std::make_shared<app::CompoundEmitter>(app::CompoundEmitter::create(shell, events));
      },
      .chat_model = [&services] { return leader_model(services); },
      .leader_tools = [profile = app::application_profiles(services, workflows)] {
        return profile(app::ToolProfile::Leader);
      },
      .permissions = automation.permission_reader(),
      .chat_services = {},
      .engine = workflows.engine(),
      .app_tools = [shared = services.tool_registry] { return shared->snapshot(); },
      .bind = [shared = services.tool_registry](wfengine::WorkflowEngine& engine) {
        wfengine::inject_workflow_runtime(engine, *shared->snapshot());
      },
      .closing = closing,
  });
  deps->chat_services.signals = signals;
  deps->chat_services.inbox = inbox;
  // The static rules every leader run is held to: what they put to the user reaches the main window.
  const auto project_dir = [settings = services.settings] { return settings->current()->preferences.project_dir; };
  deps->chat_services.security_guard = std::make_shared<security::SecurityGuard>(
      -1, security::WritePlaces::of(*services.folder, project_dir), browser_tools::user_cookie_sites);
  // The user's hook scripts, the output filter and the scan of what tools bring in from outside, as
  // around every leader call.
  deps->chat_services.guards = std::make_shared<app::run::ShellToolCallGuards>(
      app::run::startup_hooks(app::run::hooks_file(services.folder->config())),
      services.folder->project_root(), project_dir);
  return deps;
}

void register_plugin_commands(CommandRegistry& registry, app::Appearance& appearance,
                              std::shared_ptr<PluginRunDeps> runs) {
  const auto apps = runs->apps_root;
  registry.add_typed<PathArgs>("plugin_app_install", [apps](PathArgs a) {
    return install_package(apps, a.path, std::chrono::system_clock::now());
  });
  registry.add_typed<NoArgs>("plugin_app_list", [apps](NoArgs) { return list_plugins(apps); });
  registry.add_typed<EnableArgs>("plugin_app_set_enabled",
                                 [apps](EnableArgs a) { return set_plugin_enabled(apps, a.id, a.enabled); });
  registry.add_typed<IdArgs>("plugin_app_uninstall", [apps](IdArgs a) { return uninstall_plugin(apps, a.id); });
  registry.add_typed<PackArgs>("plugin_app_pack", [apps](PackArgs a) { return pack_plugin(apps, a.id, a.destPath); });
  registry.add_typed<SampleArgs>("plugin_export_sample", [](SampleArgs a) -> std::expected<std::string, std::string> {
    auto folder = export_sample(a.sampleId, a.destDir);
    if (!folder) return std::unexpected(folder.error());
    return folder->string();
  });
  registry.add_typed<KeyArgs>("plugin_kv_get", [apps](KeyArgs a) -> Answer {
    auto value = kv_get(apps, a.id, a.key);
    if (!value) return std::unexpected(value.error().text());
    return std::move(*value);
  });
  registry.add_typed<SetArgs>("plugin_kv_set", [apps](SetArgs a) { return kv_set(apps, a.id, a.key, a.value); });
  registry.add_typed<IdArgs>("plugin_kv_keys", [apps](IdArgs a) { return kv_keys(apps, a.id); });
  registry.add_typed<KeyArgs>("plugin_kv_delete", [apps](KeyArgs a) { return kv_delete(apps, a.id, a.key); });
  registry.add_typed<ChatArgs>("plugin_agent_chat", [runs](ChatArgs a) {
    std::optional<std::vector<HistoryEntry>> history;
    if (a.history) {
      history.emplace();
      for (auto& h : *a.history) history->push_back({.role = std::move(h.value.role), .content = std::move(h.value.content)});
    }
    return plugin_agent_chat(*runs, a.id, a.message, history);
  });
  registry.add_typed<WorkflowListArgs>("plugin_workflow_list",
                                       [runs](WorkflowListArgs a) { return plugin_workflow_list(*runs, a.pluginId); });
  registry.add_typed<WorkflowRunArgs>("plugin_workflow_run", [runs](WorkflowRunArgs a) {
    return plugin_workflow_run(*runs, a.pluginId, a.workflowId);
  });
  registry.add_typed<ThemeArgs>("theme_snapshot_save", [&appearance](ThemeArgs a) -> std::expected<void, std::string> {
    if (auto ok = check_theme_snapshot(a.base, a.overrides); !ok) return std::unexpected(ok.error());
    if (!appearance.save_theme(app::ThemeSnapshot{.base = std::move(a.base), .overrides = std::move(a.overrides)})) {
      return std::unexpected(render(TextCode::PluginThemeLockPoisoned, {render(TextCode::PoisonedLock)}));
    }
    return {};
  });
}

}  // namespace velkor::plugins
