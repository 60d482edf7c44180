#include "src/window/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <memory>

#include "agent/desktop_approval.hpp"
#include "config/config_loader.hpp"
#include "core/command_registry.hpp"
#include "core/plugin_assets.hpp"
#include "embed/embedder_service.hpp"
#include "llm/client_factory.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "app/application.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "src/commands.hpp"
#include "src/commands/desktop_commands.hpp"
#include "src/commands/handoff_commands.hpp"
#include "src/window/file_dialog.hpp"
#include "src/commands/preload.hpp"
#include "app/model_settings/llm.hpp"
#include "src/commands/mobile_server.hpp"
#include "src/commands/model_commands.hpp"
#include "mobile/lifecycle.hpp"
#include "src/commands/run_commands.hpp"
#include "app/run/run_service.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/emitter.hpp"
#include "src/hotkey.hpp"
#include "app/shelf/shelf.hpp"
#include "src/splash.hpp"
#include "src/stall_probe.hpp"
#include "src/startup_guard.hpp"
#include "src/window/app_commands.hpp"
#include "src/window/capture_windows.hpp"
#include "src/window/exit_flush.hpp"
#include "src/window/gtk_shell.hpp"
#include "src/window/panic_log.hpp"
#include "src/window/program_commands.hpp"
#include "src/window/ui.hpp"
#include "src/window/updater.hpp"
#include "tools/tool_services.hpp"
#include "utils/blocking_pool.hpp"
#include "app/model_settings/model_metadata.hpp"
#include "utils/log.hpp"
#include "utils/data_folder.hpp"
#include "utils/single_copy.hpp"
#include "utils/process.hpp"
#include "utils/user_files.hpp"
#include "utils/runtime.hpp"
#include "src/commands/hud_controls.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_events.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/scoped_edit.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

// The tool hot keys answer at once; the workflow keys go to a task, which pauses, resumes or stops the
// workflow run owning the HUD.
void on_shortcut(const std::shared_ptr<WindowShell>& shell, Runtime& runtime,
                 const std::shared_ptr<wfengine::WorkflowEngine>& engine, const std::string& text) {
  if (auto tool = desktop_tool_for_hotkey(text)) {
    VLOG_INFO("[Hotkey] {} 唤起桌面工具: {}", text, *tool);
    if (auto main = shell->get_window(kMainWindow)) {
      (void)main->show();
      (void)main->unminimize();
      (void)main->set_focus();
    }
    const Json payload = {{"tool", std::string(*tool)}, {"source", "global-shortcut"}};
    if (auto sent = shell->emit_all("desktop-tool-hotkey", dump_compact(payload)); !sent) {
      VLOG_WARN("[Hotkey] 派发工具热键失败: {}", sent.error().to_string());
    }
    return;
  }
  runtime.post([shell, engine, text] {
    if (!engine) {
      VLOG_WARN("[Hotkey] {} 无活动工作流，已忽略", text);
      shell->hud_show(render(TextCode::HotkeyNoRunningWorkflow), "warning");
      return;
    }
    if (auto done = hud::workflow_hotkey(*engine, text); !done) shell->hud_show(done.error(), "warning");
  });
}

void bring_main_forward(WindowShell& shell) {
  if (auto main = shell.get_window(kMainWindow)) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

void restart_process(const std::vector<std::string>& argv) {
  SpawnOptions spawn_options;
  spawn_options.program = "/proc/self/exe";
  if (!argv.empty()) spawn_options.args.assign(argv.begin() + 1, argv.end());
  spawn_options.env[kRestartEnv] = "1";
  if (auto child = spawn(spawn_options); !child) {
    VLOG_ERROR("[Process] restart failed: {}", child.error().to_string());
  }
}

// The workflow engine's model client, factory and tools, for the connection the start-up load holds: one
// with a model and a key, or a usable sign-in, of its provider. A configuration that loads but gives no
// such connection (no key, a sign-in that has lapsed, no model) leaves the engine without a client, and
// the log says so instead of announcing a client whose chat steps could only fail.
void install_workflow_models(const Services& services, const Workflows& components,
                             const app::llm_config::ModelSettingsDeps& deps) {
  auto& workflows = *components.engine();
  const auto held = deps.model.active_settings();
  const std::optional<LlamaConfig> settings = held ? *held : std::nullopt;
  if (!settings || settings->model.empty() ||
      (settings->api_key.empty() && !app::llm_config::oauth_segment(deps, settings->provider))) {
    VLOG_WARN("[STARTUP] No LLM config, ChatAgent Talk steps will fail");
    return;
  }
  // The held model's segment as configured (its headers, its transport); the held settings alone when no
  // segment goes by that name.
  const auto config = services.settings->current()->config;
  const bool configured = config->registry && config->registry->provider_named(settings->provider) != nullptr;
  llm::ClientFactory factory(configured ? *config->registry
                                        : config::ModelRegistry::from_single(settings->model, settings->provider,
                                                                             settings->api_key, settings->base_url,
                                                                             settings->reasoning_effort));
  factory.set_opencode_session(services.opencode);
  auto client = factory.create_client_for(settings->provider, settings->model);
  if (!client) {
    VLOG_WARN("[STARTUP] Failed to create WorkflowEngine LLM client: {}", client.error().to_string());
    return;
  }
  workflows.set_llm_client(std::move(*client));
  workflows.set_tools(services.tool_registry->snapshot());
  workflows.set_client_factory(std::make_shared<const llm::ClientFactory>(std::move(factory)));
  VLOG_INFO("[STARTUP] LLM client + ToolRegistry injected into WorkflowEngine for ChatAgent");
}


// The screen captures through the overlay window, with the fault a test injects; an overlay closed by the
// window manager or the user ends its capture and gives the main window back.
std::shared_ptr<toolbar::CaptureService> capture_service(const std::shared_ptr<window::GtkWindowShell>& gtk_shell,
                                                         const DesktopOptions& options) {
  auto deps = toolbar::desktop_capture_deps(window::gtk_capture_windows(gtk_shell), [] { return user_desktop_dir(); });
  if (options.capture_fault) {
    deps.photograph = [fault = options.capture_fault, grab = std::move(deps.photograph)]()
        -> std::expected<toolbar::Picture, std::string> {
      if (auto text = fault()) return std::unexpected(render(TextCode::CaptureScreenFailed, {*text}));
      return grab();
    };
  }
  auto captures = std::make_shared<toolbar::CaptureService>(std::move(deps));
  gtk_shell->on_window_destroyed([weak = std::weak_ptr(captures)](const std::string& label) {
    if (label != toolbar::kOverlayWindow) return;
    if (auto c = weak.lock()) c->overlay_closed();
  });
  return captures;
}

void register_shortcuts(window::GtkWindowShell& gtk_shell) {
  register_program_shortcuts([&](std::string_view shortcut) -> std::optional<std::string> {
    if (auto grabbed = gtk_shell.register_global_shortcut(shortcut); !grabbed) return grabbed.error().to_string();
    return std::nullopt;
  });
}

// Later starts in this home, answered on the main loop by raising the window instead of running a copy of
// their own, until stop() (the exit begins).
class LaterStarts {
 public:
  LaterStarts(std::shared_ptr<SingleCopy> copy, std::shared_ptr<window::GtkWindowShell> shell)
      : copy_(std::move(copy)), shell_(std::move(shell)) {}
  LaterStarts(const LaterStarts&) = delete;
  LaterStarts& operator=(const LaterStarts&) = delete;
  ~LaterStarts() { stop(); }

  void start() {
    if (!copy_ || copy_->listen_fd() < 0) return;
    watch_ = g_unix_fd_add(
        copy_->listen_fd(), G_IO_IN,
        [](int, GIOCondition, gpointer data) -> gboolean {
          auto* self = static_cast<LaterStarts*>(data);
          if (self->copy_->answer_one()) {
            VLOG_INFO("[STARTUP] another start in this home asked for the window");
            self->shell_->note_later_start();
            bring_main_forward(*self->shell_);
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // A start from now on waits for this copy to end instead of raising a window that is going.
  void stop() {
    if (watch_ != 0) g_source_remove(std::exchange(watch_, 0));
    if (copy_) copy_->stop_listening();
  }

 private:
  std::shared_ptr<SingleCopy> copy_;
  std::shared_ptr<window::GtkWindowShell> shell_;
  guint watch_ = 0;
};
}  // namespace

int run_desktop_app(int& argc, char**& argv, const DesktopOptions& options) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "velkor: no display to open the windows on (is DISPLAY set?)\n");
    return 1;
  }
  ui::bind_to_current_thread();

  // The windows first: their pages' loads start the web process, which then starts up (some 200 ms of its
  // own) while the services are built, and asks for the pages once the main loop runs.
  const char* allow = std::getenv("VELKOR_ALLOW_AUTOMATION");
  const bool automation = options.automation && allow != nullptr && std::string_view(allow) == "1";
  VLOG_INFO("[STARTUP] rendering: {} ({} = always / never to choose)",
            options.rendering == window::Rendering::Gpu     ? "GPU"
            : options.rendering == window::Rendering::NoGpu ? "no GPU, the program's EGL stays empty, no compositing"
                                                            : "software, no compositing",
            window::kHardwareAccelerationEnv);
  auto created = window::GtkWindowShell::create({.automation = automation, .rendering = options.rendering});
  if (!created) panic("Failed to setup app: " + created.error().to_string());
  const std::shared_ptr<window::GtkWindowShell> gtk_shell = *created;
  const std::shared_ptr<WindowShell> shell = gtk_shell;

  Services built = Services::for_application(options.config, options.folder);
  Application app(std::move(built));
  auto& services = app.services();
  if (options.semantic_desktop) {
    auto backend = options.semantic_desktop->backend([settings = services.settings] { return settings->config_source()->registry(); });
    services.tool_registry->update([&](ToolRegistry& r) { r.set_semantic_backend(backend); });
  }

  // Every change of the run's stage reaches the pages, so an idle page waits for it rather than asking.
  announce_stage_changes(app.signals(), shell);
  // Likewise each change of the conversation list, so the session rail reads it again only then.
  announce_shelf_changes(*app.conversations().shelf(), shell);

  bool restart = false;
  ExitFlush exit_flush(
      {.cancel = app.cancel_flag(),
       .signals = app.signals(),
       .flush = [kept = kept_conversations(app.agents(), app.runs(), app.conversations())] { app::run::write_kept_conversations(kept); },
       .exit = [gtk_shell] { gtk_shell->quit(); }});
  LaterStarts later_starts(options.single_copy, gtk_shell);
  // Closing the main window and the tray's quit take this road; it runs once.
  const auto begin_exit = [&] {
    later_starts.stop();
    gtk_shell->begin_quit();
    gtk_shell->hide(kMainWindow);
    exit_flush.start();
  };

  auto registry = std::make_shared<CommandRegistry>();
  // Discovered model metadata reaches the pages as model-metadata-updated; a window that is gone misses it.
  const auto metadata = std::make_shared<app::llm_config::MetadataService>(
      model_settings_deps(services, app.model(), app.agents(), app.runs()), services.blocking_pool,
      [shell](std::string_view event, const Json& payload) { (void)shell->emit_all(event, dump_compact(payload)); });
  // The plugin assets written below reach the disk, and are recorded as ours, once the main window shows:
  // their flushes stay off the way to the first window. At exit they are flushed by then at the latest.
  const auto plugin_assets = std::make_shared<PluginAssetSeeding>();
  const auto finish_plugin_assets = [plugin_assets, root = services.folder->plugin_root()] {
    if (auto report = plugin_assets->finish()) log_asset_seed_report(*report, root);
  };
  auto program = register_program_commands(
      *registry, app, shell,
      {.controls = {.startup_ended = [gtk_shell, pool = services.blocking_pool, finish_plugin_assets] {
                      gtk_shell->end_startup();
                      // Start-up's transient allocations (page assets, decoded tables, JSON of the
                      // first commands) go back to the system instead of idling in the heap.
                      ::malloc_trim(0);
                      if (auto queued = pool->submit(finish_plugin_assets); !queued) {
                        VLOG_WARN("[STARTUP] plugin assets flushed here: {}", queued.error().to_string());
                        finish_plugin_assets();
                      }
                    },
                    .quit = [&] { ui::post(begin_exit); },
                    .restart = [&] {
                      ui::post([&] {
                        restart = true;
                        begin_exit();
                      });
                    }},
       .pick_application_file = window::pick_application_file,
       .discovery = metadata,
       .captures = capture_service(gtk_shell, options)});
  // The embedding model loads while the web process parses and runs the main page's scripts, when this
  // process has nothing else to do; the page's preload_model then finds it loaded, or waits for the rest.
  gtk_shell->on_main_page_committed([embedder = program.embedder] {
    if (embedder) (void)preload::start_model_load(*embedder);
  });
  // A call still running as the program closes is stopped with it.
  gtk_shell->set_dispatcher(std::make_shared<CommandDispatcher>(
      registry, *services.runtime, *services.blocking_pool, [](std::function<void()> task) { ui::post(std::move(task)); },
      kCommandAnswerBound, app.closing()));
  gtk_shell->set_phone_ports([mobile_host = program.mobile] { return mobile::local_ports(*mobile_host); });
  gtk_shell->set_preview_server(
      [grants = program.preview](std::string path) { return preview::serve(*grants, path); }, services.blocking_pool);
  gtk_shell->on_main_close_request(begin_exit);
  gtk_shell->on_global_shortcut([shell, &services, engine = app.workflows().engine()](std::string text) {
    on_shortcut(shell, *services.runtime, engine, text);
  });

  // The window's own parts: the main window waits hidden behind the splash, the HUD at the bottom right,
  // the global shortcuts, the stall probe and the start-up guard. Its windows hear the application's events
  // until the end; the phone server joins the same hub while it runs.
  const auto windows_listen = app.events().subscribe(
      std::make_shared<WindowEventEmitter>(shell, app.event_sources().event_seq), shell.get());
  const std::shared_ptr<agent::EventEmitter> emitter = std::make_shared<EventHub>(app.events());
  gtk_shell->hide(kMainWindow);
  // Critical desktop actions ask through the hub and stop with the application's cancel switch.
  agent::desktop_approval::install_host(app.signals(), emitter, app.cancel_flag());
  gtk_shell->anchor_hud();
  register_shortcuts(*gtk_shell);
  StartupGuard startup_guard(shell, services.startup);
  StallProbe stall_probe(shell, services.idle_connections());
  // Plugin assets, in place for every reader from here on; on disk once the main window shows.
  if (auto report = plugin_assets->write(services.folder->plugin_root(), kAppVersion)) {
    log_asset_seed_report(*report, services.folder->plugin_root());
  }
  emit_splash_progress(*shell, *services.startup, std::nullopt, render(TextCode::SplashStartingEngine));
  // The model configuration; with a usable connection the workflow engine gets its client and tools.
  const auto model_deps = model_settings_deps(services, app.model(), app.agents(), app.runs());
  app::llm_config::load_llm_config_from_disk(model_deps);
  install_workflow_models(services, app.workflows(), model_deps);
  // The loaded connection's metadata, without the image probe: start-up sends no picture anywhere.
  if (auto loaded = app.model().current(); loaded && loaded->llama_config) {
    metadata->schedule(*loaded->llama_config, loaded->activation_counter, false);
  }
  emit_splash_progress(*shell, *services.startup, std::nullopt, render(TextCode::SplashPreparingModels));

  stall_probe.start();
  startup_guard.start();
  // The application's components with a life, in their order (Application::start lists them).
  auto started = app.start(FrontEnd{
      .events = emitter,
      .workflow_events = {.emit_all = [shell](std::string_view name,
                                              const std::string& payload) { return shell->emit_all(name, payload); },
                          .emit_main = nullptr},
      .phone = program.mobile,
      .relay = program.relay,
      .handoff = shell::agents::program_handoff_places(*services.folder, services.doorbell)});
  if (!started) panic("Failed to setup app: " + started.error().to_string());
  if (auto tray = gtk_shell->create_tray([shell] { bring_main_forward(*shell); }, begin_exit); !tray) {
    app.stop();
    panic("Failed to setup app: " + tray.error().to_string());
  }
  later_starts.start();
  // The probe rests while the loop waits, and is woken by the loop's next turn.
  ui::LoopWatch loop_watch([&stall_probe] { stall_probe.loop_woke(); }, [&stall_probe] { stall_probe.loop_waiting(); });

  gtk_main();

  later_starts.stop();
  startup_guard.stop();
  stall_probe.stop();
  app.stop();
  // Should start-up not have ended before the exit.
  finish_plugin_assets();
  // The schedules, the phone server and the doorbell have stopped: a copy started now may run them.
  if (options.single_copy) options.single_copy->release();
  const bool flushed = !exit_flush.started() || exit_flush.finished();
  exit_flush.join();
  if (restart) restart_process(options.argv);
  // A flush that still hangs holds locks of the components; the process ends without unwinding them.
  if (!flushed) std::_Exit(0);
  return 0;
}

}  // namespace velkor::shell
