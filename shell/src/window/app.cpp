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
#include "app/components.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "src/commands.hpp"
#include "src/commands/desktop_commands.hpp"
#include "src/commands/handoff_commands.hpp"
#include "desktop/client.hpp"
#include "core/service_bridges.hpp"
#include "handoff/dispatch.hpp"
#include "handoff/doorbell_server.hpp"
#include "src/window/file_dialog.hpp"
#include "src/commands/preload.hpp"
#include "app/model_settings/llm.hpp"
#include "src/commands/mobile_server.hpp"
#include "src/commands/model_commands.hpp"
#include "mobile/lifecycle.hpp"
#include "relay/commands.hpp"
#include "src/commands/run_commands.hpp"
#include "app/run/run_service.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/emitter.hpp"
#include "app/schedules.hpp"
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
#include "tools/background_ledger.hpp"
#include "tools/background_watchdog.hpp"
#include "tools/tool_services.hpp"
#include "utils/blocking_pool.hpp"
#include "app/model_settings/model_metadata.hpp"
#include "utils/log.hpp"
#include "utils/data_folder.hpp"
#include "utils/single_copy.hpp"
#include "utils/process.hpp"
#include "utils/user_files.hpp"
#include "utils/runtime.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_events.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/schedule_service.hpp"
#include "wfengine/schedule_tool_prompt.hpp"
#include "wfengine/scoped_edit.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

constexpr const char* kShortcuts[] = {"control+KeyQ", "shift+control+KeyQ", "control+Digit1", "control+Digit2",
                                      "control+Digit3"};
constexpr int kHudMargin = 24;

// The tool hot keys answer at once; the workflow keys go to a task, which finds no workflow run owning the
// HUD while the workflow engine is not part of the program.
void on_shortcut(const std::shared_ptr<WindowShell>& shell, Runtime& runtime, const std::string& text) {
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
  runtime.post([shell, text] {
    VLOG_WARN("[Hotkey] {} 无活动工作流，已忽略", text);
    shell->hud_show(render(TextCode::HotkeyNoRunningWorkflow), "warning");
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

// The workflow engine's model client, factory and tools, from the model configuration as it is now: at
// start-up, and again whenever the user configures or switches the model, so chat steps and scoped edits
// follow the window's choice.
void install_workflow_models(const Services& services, const Workflows& components) {
  auto& workflows = *components.engine();
  const auto settings = services.settings->current();
  if (!settings->config->registry) {
    VLOG_WARN("[STARTUP] No LLM config, ChatAgent Talk steps will fail");
    return;
  }
  llm::ClientFactory factory(*settings->config->registry);
  factory.set_opencode_session(services.opencode);
  auto client = factory.create_main_client();
  if (!client) {
    VLOG_WARN("[workflow] the workflow engine has no model client: {}", client.error().to_string());
    return;
  }
  workflows.set_llm_client(std::move(*client));
  workflows.set_tools(services.tool_registry->snapshot());
  workflows.set_client_factory(std::make_shared<const llm::ClientFactory>(std::move(factory)));
}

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
  if (options.semantic_desktop) built.tools->desktop_family = options.semantic_desktop->family(built.tools->desktop_family);
  Application app(std::move(built));
  auto& services = app.services();
  if (options.semantic_desktop) {
    const auto& backend = options.semantic_desktop->backend;
    services.tool_registry->update([&](ToolRegistry& r) { r.set_semantic_backend(backend); });
  }
  if (auto started = services.runtime->start(); !started) panic("Failed to setup app: " + started.error().to_string());

  // Every change of the run's stage reaches the pages, so an idle page waits for it rather than asking.
  announce_stage_changes(app.run().signals(), shell);
  // Likewise each change of the conversation list, so the session rail reads it again only then.
  announce_shelf_changes(*app.conversations().shelf(), shell);

  bool restart = false;
  ExitFlush exit_flush(
      {.cancel = app.run().cancel_flag(),
       .signals = app.run().signals(),
       .flush = [kept = kept_conversations(app.run(), app.conversations())] { app::run::write_kept_conversations(kept); },
       .exit = [gtk_shell] { gtk_shell->quit(); }});
  // Later starts in this home are answered on the main loop (below) until the exit begins.
  guint raise_watch = 0;
  const auto stop_answering_starts = [&] {
    if (raise_watch != 0) g_source_remove(std::exchange(raise_watch, 0));
    if (options.single_copy) options.single_copy->stop_listening();
  };
  // Closing the main window and the tray's quit take this road; it runs once.
  const auto begin_exit = [&] {
    // A start from now on waits for this copy to end instead of raising a window that is going.
    stop_answering_starts();
    gtk_shell->begin_quit();
    gtk_shell->hide(kMainWindow);
    exit_flush.start();
  };

  auto registry = std::make_shared<CommandRegistry>();
  auto capture_deps = toolbar::desktop_capture_deps(window::gtk_capture_windows(gtk_shell), [] { return user_desktop_dir(); });
  if (options.capture_fault) {
    capture_deps.photograph = [fault = options.capture_fault, grab = std::move(capture_deps.photograph)]()
        -> std::expected<toolbar::Picture, std::string> {
      if (auto text = fault()) return std::unexpected(render(TextCode::CaptureScreenFailed, {*text}));
      return grab();
    };
  }
  const auto captures = std::make_shared<toolbar::CaptureService>(std::move(capture_deps));
  // An overlay closed by the window manager or the user ends its capture and gives the main window back.
  gtk_shell->on_window_destroyed([weak = std::weak_ptr(captures)](const std::string& label) {
    if (label != toolbar::kOverlayWindow) return;
    if (auto c = weak.lock()) c->overlay_closed();
  });
  // Discovered model metadata reaches the pages as model-metadata-updated; a window that is gone misses it.
  const auto metadata = std::make_shared<app::llm_config::MetadataService>(
      model_settings_deps(services, app.model(), app.run()), services.blocking_pool,
      [shell](std::string_view event, const Json& payload) { (void)shell->emit_all(event, dump_compact(payload)); });
  // The plugin assets written by the setup routine (step 5) reach the disk, and are recorded as ours, once
  // the main window shows: their flushes stay off the way to the first window. At exit they are flushed
  // by then at the latest (the component below).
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
       .captures = captures});
  // The embedding model loads while the web process parses and runs the main page's scripts, when this
  // process has nothing else to do; the page's preload_model then finds it loaded, or waits for the rest.
  gtk_shell->on_main_page_committed([embedder = program.embedder] {
    if (embedder) (void)preload::start_model_load(*embedder);
  });
  const auto runs = program.runs;
  const auto mobile_host = program.mobile;
  const auto relay_host = program.relay;
  gtk_shell->set_dispatcher(std::make_shared<CommandDispatcher>(
      registry, *services.runtime, *services.blocking_pool, [](std::function<void()> task) { ui::post(std::move(task)); }));
  gtk_shell->set_phone_ports([mobile_host] { return mobile::local_ports(*mobile_host); });
  gtk_shell->set_preview_server(
      [grants = program.preview](std::string path) { return preview::serve(*grants, path); }, services.blocking_pool);
  gtk_shell->on_main_close_request(begin_exit);
  gtk_shell->on_global_shortcut([shell, &services](std::string text) { on_shortcut(shell, *services.runtime, text); });

  StartupGuard startup_guard(shell, services.startup);
  StallProbe stall_probe(shell, services.idle_connections());

  // The setup routine, in its order; only the tray's failure stops the application.
  // 1. The main window waits hidden behind the splash. Its windows hear the application's events until the
  // end; the phone server joins the same hub while it runs.
  const auto windows_listen = app.run().events().subscribe(
      std::make_shared<WindowEventEmitter>(shell, app.run().event_seq()), shell.get());
  const std::shared_ptr<agent::EventEmitter> emitter = std::make_shared<EventHub>(app.run().events());
  gtk_shell->hide(kMainWindow);
  // Critical desktop actions ask through the hub and stop with the application's cancel switch.
  agent::desktop_approval::install_host(app.run().signals(), emitter, app.run().cancel_flag());
  // 3. The HUD at the bottom right.
  gtk_shell->place_bottom_right("hud", kHudMargin);
  // 4. Global shortcuts.
  for (const char* shortcut : kShortcuts) {
    if (auto grabbed = gtk_shell->register_global_shortcut(shortcut); !grabbed) {
      VLOG_WARN("[STARTUP] 全局快捷键注册失败 {}: {}", shortcut, grabbed.error().to_string());
    }
  }
  VLOG_INFO("[STARTUP] 全局快捷键: Ctrl+Q / Ctrl+Shift+Q / Ctrl+1 / Ctrl+2 / Ctrl+3");
  // 5. Plugin assets, in place for every reader from here on; on disk once the main window shows.
  if (auto report = plugin_assets->write(services.folder->plugin_root(), kAppVersion)) {
    log_asset_seed_report(*report, services.folder->plugin_root());
  }
  // 6. The stored workflows (a failed load is logged and start-up goes on), and the subscription through
  // which their events reach the windows: taken now, so events sent before the forwarder starts wait in it.
  emit_splash_progress(*shell, *services.startup, std::nullopt, render(TextCode::SplashStartingEngine));
  auto& workflows = *app.workflows().engine();
  (void)workflows.initialize();
  wfengine::WorkflowEventForwarder workflow_events(
      workflows.events().subscribe(),
      wfengine::WindowEventSink{.emit_all = [shell](std::string_view name, const std::string& payload) {
                                  return shell->emit_all(name, payload);
                                },
                                .emit_main = nullptr});
  // 7. The model configuration; with a usable main model the workflow engine gets its client and tools.
  install_workflow_models(services, app.workflows());
  app::llm_config::load_llm_config_from_disk(model_settings_deps(services, app.model(), app.run()));
  // The loaded connection's metadata, without the image probe: start-up sends no picture anywhere.
  std::optional<std::pair<LlamaConfig, std::uint64_t>> loaded;
  if (auto ctx = app.model().connection().lock_checked(); ctx && (*ctx)->llama_config) {
    loaded.emplace(*(*ctx)->llama_config, (*ctx)->activation_counter);
  }
  if (loaded) metadata->schedule(loaded->first, loaded->second, false);
  emit_splash_progress(*shell, *services.startup, std::nullopt, render(TextCode::SplashPreparingModels));

  // The components with a life, in start order. Each starts where the setup routine reaches it (start()
  // starts the ones added since the last call); at exit they stop in reverse, once: a component that
  // another one uses starts before it and stops after it.
  Components components;
  // The plugin assets' flush, should start-up not have ended before the exit.
  components.add("the plugin assets' flush", nullptr, finish_plugin_assets);
  // The watchdogs and the settings watcher.
  components.add(
      "the background-task watchdog",
      [&services] {
        if (auto watchdog = services.tools->watchdog->start(); !watchdog) {
          VLOG_WARN("[STARTUP] background-task watchdog not started: {}", watchdog.error().to_string());
        }
      },
      [&services] { services.tools->watchdog->stop(); });
  components.add(
      "the settings watcher", [&services] { services.settings->start(); }, [&services] { services.settings->stop(); });
  components.add("the stall probe", [&stall_probe] { stall_probe.start(); }, [&stall_probe] { stall_probe.stop(); });
  components.add(
      "the start-up guard", [&startup_guard] { startup_guard.start(); }, [&startup_guard] { startup_guard.stop(); });
  // 11. The session shelf: older mirror files imported, the shelf warmed, the latest conversation's mode.
  // It outlives the window shell (it belongs to the application): at exit it lets go of the windows'
  // emitter.
  components.add("the conversation shelf", [&app, emitter] { app.conversations().start(emitter); },
                 [&app] { app.conversations().stop(); });
  // The schedules: the tool's confirmation asks through the windows; the stored schedules are set again
  // on the service's own thread. At exit the confirmation lets go of the windows' emitter.
  components.add(
      "the workflow schedules",
      [&app, emitter] {
        const auto& schedules = app.workflows().schedules();
        schedules->confirmer().set(std::make_shared<wfengine::PromptScheduleConfirmer>(
            app.run().signals(), *emitter, system_clock(), app.run().cancel_flag()));
        schedules->service().start_restore();
      },
      [&app] { app.workflows().schedules()->confirmer().set(nullptr); });
  // The relay of the workflows' events ends after the runs that send them.
  components.add("the workflow event forwarder", [&workflow_events] { workflow_events.start(); },
                 [&workflow_events] { workflow_events.stop(); });
  // A workflow run still going is cancelled and waited for.
  components.add("the workflow runs", nullptr, [&app] { app.workflows().stop(); });
  components.add("the run service", nullptr, [runs] { runs->stop(); });
  // The phone server, when the user left phone access on. It ends its connections while the runtime
  // still runs them (the stored switch stays: it starts again at the next start when phone access was on).
  components.add("the phone server", [mobile_host] { mobile::autostart(*mobile_host); },
                 [mobile_host] {
                   if (auto stopped = mobile::stop_server(*mobile_host); !stopped) {
                     VLOG_WARN("[Mobile] 退出时停止失败: {}", stopped.error());
                   }
                 });
  components.start();
  // 12. The hand-off folders: older roots merged in, then every agent's board back to "idle"; only then the
  // doorbell answers, so no early report is wiped by the reset.
  const auto handoff_places = shell::agents::program_handoff_places(*services.folder, services.doorbell);
  shell::agents::start_up_handoff(*handoff_places);
  // The relay client: defaults filled in, then its loops when the user switched relay access on. Off the
  // main thread, since a first start may ask the relay for this installation's caller credential. Its
  // loops end before the run service their tasks go to.
  components.add(
      "the relay client",
      [&services, relay_host] {
        if (auto queued = services.blocking_pool->submit([relay_host] { relay::start_relay(*relay_host); }); !queued) {
          VLOG_WARN("[Relay] 启动任务未能排队: {}", queued.error().to_string());
        }
      },
      [relay_host] { relay_host->service->stop(); });
  std::shared_ptr<velkor::handoff::DoorbellServer> doorbell_server;
  components.add(
      "the hand-off doorbell",
      [&] {
        doorbell_server = velkor::handoff::DoorbellServer::start(
            *services.runtime, *services.blocking_pool,
            velkor::handoff::DoorbellHost{
                .bell = services.doorbell,
                .places = handoff_places,
                .signals = app.run().signals(),
                .wake = [runs](std::string wake) { runs->try_spawn_leader_round(std::move(wake)); }});
      },
      [&doorbell_server] {
        if (doorbell_server) doorbell_server->stop();
      });
  components.start();
  // The leader's agent_dispatch reaches the hand-off through this bridge: brief, board, window, delivery.
  {
    auto dispatch = std::make_shared<velkor::handoff::DispatchHost>();
    dispatch->places = handoff_places;
    dispatch->locks = std::make_shared<velkor::handoff::DispatchLocks>();
    // The tools' own desktop client when the family has made one, else one of the bridge's.
    dispatch->client = [shared = services.tool_registry,
                        fallback = velkor::desktop::DesktopClient::make(nullptr, services.folder->dicts())]() {
      const auto handle = shared->snapshot()->desktop_client();
      return std::optional<velkor::desktop::DesktopClient>(handle && handle->state() ? velkor::desktop::DesktopClient(handle->state()) : fallback);
    };
    dispatch->tools = [shared = services.tool_registry] { return shared->snapshot(); };
    dispatch->hud = [emitter](std::string text, std::string phase) {
      emitter->emit(agent::VelkorEvent{agent::events::HudUpdate{.text = std::move(text), .phase = std::move(phase), .step_kind = "tool"}});
    };
    if (services.bridges->agent_dispatch.set_once(
            [dispatch](const Json& arguments) { return velkor::handoff::dispatch_brief(*dispatch, arguments); })) {
      VLOG_INFO("[ext_agent] agent_dispatch bridge registered");
    }
  }
  // 16. The tray.
  if (auto tray = gtk_shell->create_tray([shell] { bring_main_forward(*shell); }, begin_exit); !tray) {
    panic("Failed to setup app: " + tray.error().to_string());
  }
  // A later start in this home asks for the window instead of running a copy of its own.
  struct RaiseRequests {
    std::shared_ptr<SingleCopy> copy;
    std::shared_ptr<WindowShell> shell;
  } raise_requests{options.single_copy, shell};
  if (options.single_copy && options.single_copy->listen_fd() >= 0) {
    raise_watch = g_unix_fd_add(
        options.single_copy->listen_fd(), G_IO_IN,
        [](int, GIOCondition, gpointer data) -> gboolean {
          auto* requests = static_cast<RaiseRequests*>(data);
          if (requests->copy->answer_one()) {
            VLOG_INFO("[STARTUP] another start in this home asked for the window");
            bring_main_forward(*requests->shell);
          }
          return G_SOURCE_CONTINUE;
        },
        &raise_requests);
  }
  // The probe rests while the loop waits, and is woken by the loop's next turn.
  ui::LoopWatch loop_watch([&stall_probe] { stall_probe.loop_woke(); }, [&stall_probe] { stall_probe.loop_waiting(); });
  // The ledger's changes reach the windows; when the application exits every background task goes,
  // retained ones included.
  components.add(
      "the background-task ledger",
      [&services, emitter] {
        services.tools->ledger->set_change_notifier(
            [emitter] { emitter->emit(agent::VelkorEvent{agent::events::BackgroundTasksChanged{}}); });
      },
      [&services] {
        if (auto killed = services.tools->ledger->kill_all(); !killed.empty()) {
          std::string ids;
          for (const auto& task : killed) ids += (ids.empty() ? "\"" : ", \"") + task.id + "\"";
          VLOG_INFO("[BG] 退出清算：终止 {} 个后台任务（含保留项）：[{}]", killed.size(), ids);
        }
        services.tools->ledger->set_change_notifier({});
      });
  components.start();

  gtk_main();

  stop_answering_starts();
  components.stop();
  // The schedules, the phone server and the doorbell have stopped: a copy started now may run them.
  if (options.single_copy) options.single_copy->release();
  const bool flushed = !exit_flush.started() || exit_flush.finished();
  exit_flush.join();
  if (restart) restart_process(options.argv);
  doorbell_server.reset();
  services.runtime->stop();
  // A flush that still hangs holds locks of the components; the process ends without unwinding them.
  if (!flushed) std::_Exit(0);
  return 0;
}

}  // namespace velkor::shell
