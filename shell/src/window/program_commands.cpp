#include "src/window/program_commands.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/emitter.hpp"
#include "app/chatgpt_signin.hpp"
#include "app/model_settings/llm.hpp"
#include "app/oauth_signin.hpp"
#include "browser_tools/window_commands.hpp"
#include "embed/embedder_service.hpp"
#include "net/http_client.hpp"
#include "src/commands.hpp"
#include "src/commands/desktop_commands.hpp"
#include "src/commands/model_commands.hpp"
#include "src/commands/preload.hpp"
#include "src/commands/run_commands.hpp"
#include "src/window/updater.hpp"
#include "store/db.hpp"
#include "utils/data_folder.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/scoped_edit.hpp"

namespace velkor::shell {

std::shared_ptr<run::RunService> register_program_commands(CommandRegistry& registry, AppState& state,
                                                           std::shared_ptr<WindowShell> shell,
                                                           ProgramCommandParts parts) {
  auto& services = state.services;
  register_app_commands(registry, shell, services.startup, std::move(parts.controls));
  // Every area's commands.
  register_application_commands(registry, state);
  shell::desktop::register_desktop_commands(registry, state.automation_gate, std::move(parts.pick_application_file));
  browser_tools::register_browser_window_commands(registry, {.preferences_file = services.folder->preferences_file()});
  // The preloaded sentence embedder is the one memory reads and writes with; until it has loaded (or where
  // it cannot load) the store works without vectors.
  auto embedder = preload::register_preload_commands(registry, shell, services.startup, services.folder);
  if (services.database) {
    store::StoreHooks hooks = *services.database->hooks();
    hooks.embedder = [embedder]() -> std::shared_ptr<store::SentenceEmbedder> { return embedder->get(); };
    services.database->set_hooks(std::move(hooks));
  }
  // Before the run commands: the configuration's own status check answers is_llm_configured.
  llm_config::register_llm_commands(
      registry, model_settings_deps(state),
      {.agent_events = [shell, events = event_sources(state)] {
         return std::make_shared<CompoundEmitter>(CompoundEmitter::create(shell, events));
       },
       .hud = [shell](std::string text, std::string phase) { shell->hud_show(std::move(text), std::move(phase)); },
       .discovery = std::move(parts.discovery),
       .models_changed = {}});
  // Provider sign-in: the outcome of a sign-in finished in the background reaches the windows as an event.
  oauth_signin::register_oauth_commands(
      registry, std::make_shared<oauth_signin::SignIns>(oauth_signin::SignInDeps{
                     .where = state.services.config,
                     .runtime = state.services.runtime,
                     .emit = [shell](std::string_view event, std::string payload) {
                       return shell->emit_all(event, std::move(payload));
                     }}));
  chatgpt_signin::register_chatgpt_commands(
      registry, std::make_shared<chatgpt_signin::ChatgptSignIn>(chatgpt_signin::ChatgptDeps{
                     .where = state.services.config,
                     .runtime = state.services.runtime,
                     .open_browser = [](const std::string& url) -> Status {
                       // The service's own sign-in page only: the address is built from fixed parts.
                       if (!url.starts_with("https://") && !url.starts_with("http://")) {
                         return fail(VelkorError::agent("not an http(s) address"));
                       }
                       auto opened = run_capture("xdg-open", {url}, std::chrono::seconds(10));
                       if (!opened) return fail(opened.error());
                       if (!opened->status.success()) return fail(VelkorError::agent("xdg-open failed"));
                       return {};
                     },
                     .signed_out = [&state](const std::string& provider) {
                       auto runtime = state.runtime.lock_checked();
                       if (!runtime) return;  // a failed holder: the next run reads the configuration anew
                       if ((*runtime)->llama_config && (*runtime)->llama_config->provider == provider) {
                         (*runtime)->llama_config->model.clear();
                         (*runtime)->llama_config->api_key.clear();
                       }
                     }}));
  auto runs = make_run_service(state, shell);
  run::register_run_commands(registry, runs);
  wfengine::scoped_edit::register_scoped_edit_commands(
      registry,
      {.workflow_client = [engine = state.workflow_engine]()
           -> std::expected<std::shared_ptr<const llm::ApiClient>, std::string> {
         if (auto client = engine->llm_client()) return client;
         return std::unexpected(std::string("未配置可用的模型，请先在设置中配置主模型"));
       },
       .tool_definitions = [tools = std::make_shared<const ToolRegistry>(state.tool_registry.clone())] {
         return tools->get_schemas();
       },
       .emit = [shell](std::string_view event, const Json& payload) {
         if (auto sent = shell->emit_all(event, dump_compact(payload)); !sent) {
           VLOG_WARN("[workflow] {} not delivered: {}", event, sent.error().to_string());
         }
       }});
  register_updater_commands(registry, std::make_shared<net::HttpClient>(), services.folder->config(),
                            services.folder->data() / "updates", std::string(kAppVersion));
  return runs;
}

}  // namespace velkor::shell
