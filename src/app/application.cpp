#include "app/application.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "agent/events.hpp"
#include "agent_tools/process_tools.hpp"
#include "app/interaction/refine.hpp"
#include "app/run/live_agents.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/schedules.hpp"
#include "app/settings_service.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "browser_tools/cookie_import.hpp"
#include "core/project.hpp"
#include "core/service_bridges.hpp"
#include "desktop/client.hpp"
#include "handoff/dispatch.hpp"
#include "handoff/doorbell_server.hpp"
#include "handoff/status.hpp"
#include "mobile/lifecycle.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "security/guard.hpp"
#include "store/db.hpp"
#include "tools/background_ledger.hpp"
#include "tools/background_watchdog.hpp"
#include "tools/execution.hpp"
#include "tools/tool_services.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/data_folder.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/schedule_service.hpp"
#include "wfengine/schedule_tool_prompt.hpp"

namespace velkor::app {

namespace {

// What the application's registry and its agent profiles are composed from: one set of area services
// for all of them; their workflow tools read `backend`.
ToolProfileInputs application_tool_inputs(const Services& services,
                                          const std::shared_ptr<agent_tools::WorkflowBackendSlot>& backend) {
  return ToolProfileInputs{
      .services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools)
                                 : std::make_shared<const tools::ToolServices>(tools::ToolServices::in_memory()),
      .areas = application_tool_areas(services, backend),
      .project_dir = active_project_dir(services)};
}

// A tool the user runs by hand in the window is held to the rules the agents' calls are, judged by the
// places and sites the runs' guard judges by; its refusals and questions are the call's answer there, as no
// one is asked on that path. A capture of the screen taken there is the user's own request
// (SecurityGuard::check_by_hand).
void guard_tools_run_by_hand(const Services& services) {
  if (!services.tools) return;
  auto guard = std::make_shared<const security::SecurityGuard>(
      -1, security::WritePlaces::of(*services.folder, active_project_dir(services)), browser_tools::user_cookie_sites);
  services.tools->security_check = std::make_shared<const tools::SecurityCheck>(
      [guard](std::string_view tool, const Json& arguments) -> tools::SecurityVerdict {
        const security::SecurityVerdict verdict = guard->check_by_hand(tool, arguments);
        switch (verdict.kind) {
          case security::SecurityVerdict::Kind::Confirm:
            return {.kind = tools::SecurityVerdict::Kind::Confirm, .reason = verdict.message};
          case security::SecurityVerdict::Kind::Block:
            return {.kind = tools::SecurityVerdict::Kind::Block, .reason = verdict.message};
          case security::SecurityVerdict::Kind::Allow: break;
        }
        return {};
      });
}

// The application's tool registry, wired to the run signals and the stop switch, the automation gate and
// the services' bridges.
ToolRegistry application_tools(const ToolProfileInputs& inputs, const Services& services, const Automation& automation,
                               const SharedSignals& signals, const CancelFlag& cancel) {
  ToolRegistry registry = builtin_tools_with_desktop(inputs);
  registry.set_signals(signals);
  registry.set_automation_gate(automation.gate());
  registry.set_cancel_flag(cancel);
  registry.set_service_bridges(services.bridges);
  return registry;
}

// How long the exit waits for a relay start still under way (it may be asking the relay for this
// installation's caller credential) before it stops the relay's loops all the same.
constexpr std::chrono::seconds kRelayStartWait{10};

// A component's start when the front end handed no `what`.
Status handed(bool given, std::string_view what) {
  if (given) return {};
  return fail(VelkorError::agent(fmt::format("the front end handed no {} to the start", what)));
}

// The phone server when the user left phone access on; otherwise nothing runs. A server that cannot start
// leaves the rest of the program to start; the phone page offers to start it again.
Status start_phone_server(mobile::MobileHost& host) {
  const auto config = mobile::load_config(host.config_path);
  if (!config.enabled) return {};
  auto status = mobile::start_server(host, config.port, mobile::Exposure::Lan);
  if (!status) {
    VLOG_WARN("[Mobile] 自动恢复启动失败（优雅降级，不影响应用）: {}", status.error());
    return {};
  }
  VLOG_INFO("[Mobile] 配置 enabled=true，已自动恢复启动（端口 {}）", status->port);
  return {};
}

// The leader's agent_dispatch reaches the hand-off through this bridge: brief, board, window, delivery.
// The bridge outlives the start (its slot is filled once), so it holds the registry, which holds the
// bridges, and the front end's emitter, which goes at the stop, only weakly.
void install_dispatch_bridge(const Services& services, std::shared_ptr<const handoff::HandoffPlaces> places,
                             const std::shared_ptr<agent::EventEmitter>& events) {
  auto dispatch = std::make_shared<handoff::DispatchHost>();
  dispatch->places = std::move(places);
  dispatch->locks = std::make_shared<handoff::DispatchLocks>();
  const std::weak_ptr<tools::SharedToolRegistry> registry = services.tool_registry;
  // The client the desktop family's pixel tools work with for the registry's handle, so that the steps'
  // clicks and typing spend the captures the leader took; one of the bridge's when no family serves it.
  dispatch->client = [registry, fallback = desktop::DesktopClient::make(nullptr, services.folder->dicts())]() {
    if (const auto shared = registry.lock()) {
      const auto tools = shared->snapshot();
      const auto handle = tools->desktop_client();
      const auto& family = tools->services() ? tools->services()->desktop_family : nullptr;
      if (handle && family) {
        if (auto state = family->working_client(*handle).state()) {
          return std::optional<desktop::DesktopClient>(desktop::DesktopClient(std::move(state)));
        }
      }
      if (handle && handle->state()) return std::optional<desktop::DesktopClient>(desktop::DesktopClient(handle->state()));
    }
    return std::optional<desktop::DesktopClient>(fallback);
  };
  dispatch->tools = [registry]() -> std::shared_ptr<const tools::ToolRegistry> {
    const auto shared = registry.lock();
    return shared ? shared->snapshot() : std::make_shared<const tools::ToolRegistry>();
  };
  dispatch->hud = [events = std::weak_ptr(events)](std::string text, std::string phase) {
    const auto emitter = events.lock();
    if (!emitter) return;
    emitter->emit(agent::VelkorEvent{
        agent::events::HudUpdate{.text = std::move(text), .phase = std::move(phase), .step_kind = "tool"}});
  };
  if (services.bridges->agent_dispatch.set_once(
          [dispatch](const Json& arguments, const std::optional<std::string>& owner) {
            return handoff::dispatch_brief(*dispatch, arguments, owner);
          })) {
    VLOG_INFO("[ext_agent] agent_dispatch bridge registered");
  }
}

// What the store asks the program as it reads and writes, where nothing was given it before: the project
// folder the preferences name now (a new conversation and each memory entry are filed under it, and
// searches keep to it), the custom agent in use (its entries are its own), and the folders a conversation
// filed by its project's tag alone is matched against at start-up. The embedder the window preloads is
// added by the window.
void give_the_store_its_services(const Services& services) {
  if (!services.database) return;
  store::StoreHooks hooks = *services.database->hooks();
  const auto settings = services.settings;
  if (!hooks.active_project) {
    hooks.active_project = [settings]() -> std::optional<store::ActiveProject> {
      auto project = velkor::active_project(settings->preferences()->project_dir);
      if (!project) return std::nullopt;
      return store::ActiveProject{.tag = std::move(project->tag), .dir = std::move(project->dir)};
    };
  }
  if (!hooks.current_custom_agent_id) {
    hooks.current_custom_agent_id = [prompts = services.prompts]() -> std::optional<std::string> {
      return prompts && prompts->current_custom_agent_id ? prompts->current_custom_agent_id() : std::nullopt;
    };
  }
  if (!hooks.dir_for_project_tag) {
    hooks.dir_for_project_tag = [](std::string_view tag, const std::vector<std::string>& candidates) {
      return velkor::dir_for_project_tag(tag, candidates);
    };
  }
  if (!hooks.load_project_preferences) {
    hooks.load_project_preferences = [settings] {
      const auto prefs = settings->preferences();
      store::ProjectPreferences out{.bookmark_paths = {}, .project_dir = prefs->project_dir};
      for (const auto& bookmark : prefs->project_bookmarks) out.bookmark_paths.push_back(bookmark.path);
      return out;
    };
  }
  services.database->set_hooks(std::move(hooks));
}

}  // namespace

struct Application::Life {
  FrontEnd front_end;
  // Taken before the engine loads, so the events sent before the forwarder starts wait in it.
  std::optional<wfengine::WorkflowEventForwarder> workflow_events;
  std::shared_ptr<handoff::DoorbellServer> doorbell;
  // The relay's start, queued on the blocking pool; its stop waits for it.
  std::optional<TaskHandle<void>> relay_start;
  // Last, so it goes first: its stops use what is above.
  Components components;
};

Application::Application(const Clock& clock) : Application(Services::for_application(), clock) {}

Application::Application(Services services, const Clock& clock)
    : services_(std::move(services)),
      automation_(services_.settings),
      signals_(new_shared_signals()),
      events_{.hub = EventHub(), .event_seq = std::make_shared<std::atomic<std::uint64_t>>(0)},
      agents_(std::make_shared<run::LiveAgents>()),
      model_(services_),
      phone_(services_.folder->config(), services_.config.override_path),
      conversations_(application_shelf_deps(services_, signals_, inbox_, agents_, runs_)),
      approvals_(signals_, services_.folder->memory(), clock, std::make_shared<EventHub>(events_.hub)),
      clock_(&clock) {
  give_the_store_its_services(services_);
  guard_tools_run_by_hand(services_);
  auto backend = std::make_shared<agent_tools::WorkflowBackendSlot>();
  ToolProfileInputs inputs = application_tool_inputs(services_, backend);
  ToolRegistry registry = application_tools(inputs, services_, automation_, signals_, cancel_);
  // The workflow engine and the schedules run their steps on copies taken before the registry is shared:
  // as views of the shared one they serve through what is installed on it later (the window's UI-tree
  // backend), like the runs' registries.
  auto shared = std::make_shared<tools::SharedToolRegistry>(registry.clone());
  // The agents' profiles, each composed once over the same area services, when a run first asks for it.
  compose_profiles_from(*shared, std::move(inputs));
  registry.view_of(shared);
  workflows_ = std::make_unique<Workflows>(services_, automation_, signals_, registry, std::move(backend), events_.hub);
  shared->update([&registry](ToolRegistry& published) { published = std::move(registry); });
  services_.tool_registry = std::move(shared);
  runs_ = make_run_service(*this, {});
}

std::expected<void, VelkorError> Application::replace_runs(run::RunOptions options) {
  if (life_) return std::unexpected(VelkorError::agent("the application runs: stop it before replacing its run service"));
  // The old one lets go of the refine slot as it stops, so it goes before the new one takes the slot.
  runs_->stop();
  runs_.reset();
  cancel_.reset();  // the stop cancelled it; nothing ran
  runs_ = make_run_service(*this, std::move(options));
  return {};
}

Application::~Application() {
  stop();
  // Its threads end before the member goes: what they ask of the shelf asks the service through it.
  if (runs_) runs_->stop();
}

std::expected<void, StartFailure> Application::start(FrontEnd front_end) {
  if (life_) {
    return std::unexpected(StartFailure{.component = "the application",
                                        .error = VelkorError::agent("already started: stop it before starting again")});
  }
  closing_.reset();
  auto life = std::make_unique<Life>();
  life->front_end = std::move(front_end);
  Life& l = *life;
  const FrontEnd& parts_in = l.front_end;
  Services& services = services_;
  Components& list = l.components;

  // Before anything the program starts could look: the keys and tokens the process holds (its environment,
  // the providers' keys in memory) are kept from the commands, servers and scripts it runs, which run as
  // the same user. Without it the program still runs, as exposed as before.
  list.add("the process's privacy",
           [] {
             if (auto kept = keep_process_private(); !kept) {
               VLOG_WARN("[STARTUP] the process stays readable by the user's other processes: {}",
                         kept.error().to_string());
             }
             return Status{};
           },
           [] {});
  // The runtime serves every server and timer below: first up, last down.
  list.add("the runtime", [&services] { return services.runtime->start(); }, [&services] { services.runtime->stop(); });
  // Without its watchdog the program still runs; a background task's silence then goes unnoticed.
  list.add("the background-task watchdog",
           [&services]() -> Status {
             if (auto started = services.tools->watchdog->start(); !started) {
               VLOG_WARN("[STARTUP] background-task watchdog not started: {}", started.error().to_string());
             }
             return {};
           },
           [&services] { services.tools->watchdog->stop(); });
  list.add(
      "the settings watcher",
      [&services] {
        services.settings->start();
        return Status{};
      },
      [&services] { services.settings->stop(); });
  // Older mirror files imported, the shelf warmed, the latest conversation's mode. It outlives the front
  // end's windows: at the stop it lets go of their emitter.
  list.add(
      "the conversation shelf",
      [this, &parts_in] {
        if (auto given = handed(parts_in.events != nullptr, "emitter"); !given) return given;
        conversations_.start(parts_in.events, std::make_shared<HubSide>(events_.hub, HubSide::Side::Phones));
        return Status{};
      },
      [this] { conversations_.stop(); });
  // The stored workflows; a failed load is logged and the start goes on.
  list.add(
      "the workflow engine",
      [this, &l, &parts_in] {
        auto& engine = *workflows_->engine();
        l.workflow_events.emplace(engine.events().subscribe(), parts_in.workflow_events);
        if (auto loaded = engine.initialize(); !loaded) {
          VLOG_WARN("[STARTUP] the stored workflows were not loaded: {}", loaded.error().to_string());
        }
        return Status{};
      },
      nullptr);
  // The schedule tool's confirmation asks through the front end; the stored schedules are set again on
  // the service's own thread. At the stop the confirmation lets go of the front end's emitter.
  list.add(
      "the workflow schedules",
      [this, &parts_in] {
        const auto& schedules = workflows_->schedules();
        schedules->confirmer().set(std::make_shared<wfengine::PromptScheduleConfirmer>(
            signals_, *parts_in.events, system_clock(), closing_));
        schedules->service().start_restore();
        VLOG_INFO("Schedule execution callback wired");
        return Status{};
      },
      [this] { workflows_->schedules()->confirmer().set(nullptr); });
  // The relay of the workflows' events ends after the runs that send them.
  list.add(
      "the workflow event forwarder",
      [&l] {
        l.workflow_events->start();
        return Status{};
      },
      [&l] { l.workflow_events->stop(); });
  // A workflow run still going is cancelled and waited for; so is an agent run.
  list.add("the workflow runs", nullptr, [this] { workflows_->stop(); });
  list.add(
      "the run service", nullptr, [this] { runs_->stop(); });
  // The phone server ends its connections while the runtime still runs them (the stored switch stays: it
  // starts again at the next start when phone access was on).
  list.add(
      "the phone server",
      [&parts_in] {
        if (auto given = handed(parts_in.phone != nullptr, "phone server host"); !given) return given;
        return start_phone_server(*parts_in.phone);
      },
      [&parts_in] {
        if (auto stopped = mobile::stop_server(*parts_in.phone); !stopped) {
          VLOG_WARN("[Mobile] the phone server did not stop: {}", stopped.error());
        }
      });
  // The hand-off folders: older roots merged in, then every agent's board back to "idle"; only then the
  // doorbell answers, so no early report is wiped by the reset. Without a port the doorbell stays unbound
  // and the rest runs on.
  list.add(
      "the hand-off folders",
      [&parts_in] {
        if (auto given = handed(parts_in.handoff != nullptr, "hand-off places"); !given) return given;
        (void)handoff::migrate_legacy_handoff_roots(*parts_in.handoff);
        (void)handoff::reset_all_statuses_at_startup(handoff::handoff_root(*parts_in.handoff));
        return Status{};
      },
      nullptr);
  // The relay client: defaults filled in, then its loops when the user switched relay access on. Off this
  // thread, since a first start may ask the relay for this installation's caller credential. Its loops
  // end before the run service their tasks go to.
  list.add(
      "the relay client",
      [&services, &l, &parts_in] {
        if (auto given = handed(parts_in.relay && parts_in.relay->service, "relay client host"); !given) return given;
        auto queued = services.blocking_pool->submit([host = parts_in.relay] { relay::start_relay(*host); });
        if (!queued) return Status(std::unexpected(std::move(queued.error())));
        l.relay_start.emplace(std::move(*queued));
        return Status{};
      },
      [&l, &parts_in] {
        // A start still under way would start the loops after this stop: it ends first.
        if (l.relay_start && !l.relay_start->wait_for(kRelayStartWait)) {
          VLOG_WARN("[Relay] its start is still under way after {} s; stopping it all the same", kRelayStartWait.count());
        }
        parts_in.relay->service->stop();
      });
  list.add(
      "the hand-off doorbell",
      [this, &services, &l, &parts_in] {
        l.doorbell = handoff::DoorbellServer::start(
            *services.runtime, *services.blocking_pool,
            handoff::DoorbellHost{.bell = services.doorbell,
                                  .places = parts_in.handoff,
                                  .hidden = hidden_agents_,
                                  // Weakly: the server's last handlers may wait in the stopped runtime,
                                  // which the run service's handles keep.
                                  .wake = [runs = std::weak_ptr(runs_)](std::string wake) {
                                    if (const auto service = runs.lock()) service->try_spawn_leader_round(std::move(wake));
                                  }});
        install_dispatch_bridge(services, parts_in.handoff, parts_in.events);
        return Status{};
      },
      [&l] {
        if (l.doorbell) std::exchange(l.doorbell, nullptr)->stop();
      });
  // The ledger's changes reach the front end; at the stop every background task goes, retained ones too.
  list.add(
      "the background-task ledger",
      [&services, &parts_in] {
        services.tools->ledger->set_change_notifier([events = parts_in.events] {
          events->emit(agent::VelkorEvent{agent::events::BackgroundTasksChanged{}});
        });
        return Status{};
      },
      [&services] {
        if (auto killed = services.tools->ledger->kill_all(); !killed.empty()) {
          std::string ids;
          for (const auto& task : killed) ids += (ids.empty() ? "\"" : ", \"") + task.id + "\"";
          VLOG_INFO("[BG] 退出清算：终止 {} 个后台任务（含保留项）：[{}]", killed.size(), ids);
        }
        services.tools->ledger->set_change_notifier({});
      });
  if (auto started = list.start(); !started) return std::unexpected(std::move(started.error()));
  life_ = std::move(life);
  return {};
}

void Application::stop() {
  if (!life_) return;
  closing_.cancel();
  life_->components.stop();
  life_.reset();
}

namespace {

// The run service in place, asked late through the application's member; null at the end.
std::function<run::RunService*()> late(const std::shared_ptr<run::RunService>& runs) {
  return [&runs] { return runs.get(); };
}

// The next run's mode, asked of the service in place; none once it has gone.
std::function<std::optional<std::string>()> run_mode(const std::shared_ptr<run::RunService>& runs) {
  return [run = late(runs)]() -> std::optional<std::string> {
    auto* service = run();
    return service ? service->mode() : std::nullopt;
  };
}

}  // namespace

enhanced::ModeDeps enhanced_mode_deps(const Services& services, const ModelState& model, const SharedSignals& signals,
                                      AgentAccess& agents, const std::shared_ptr<run::RunService>& runs,
                                      const Conversations& conversations) {
  return enhanced::ModeDeps{.config_file = model.config_file(),
                            .settings = services.settings,
                            .modes = conversations.enhanced(),
                            .mode = run_mode(runs),
                            .backed_up_conversation = [run = late(runs)]() -> std::optional<session::SessionText> {
                              auto* service = run();
                              return service ? service->backed_up_conversation() : std::nullopt;
                            },
                            .agents = agents,
                            .signals = signals,
                            .shelf = conversations.shelf()};
}

std::function<tools::ToolRegistry(ToolProfile)> application_profiles(const Services& services,
                                                                     const Workflows& workflows) {
  // A run takes a view of the profile the application composed once; without the application's registry
  // (it has gone, or was never made) it composes one of its own.
  return [services, areas = workflows.tool_areas(services),
          shared = std::weak_ptr<const tools::SharedToolRegistry>(services.tool_registry)](ToolProfile profile) {
    if (const auto application = shared.lock()) {
      if (auto view = profile_view(*application, profile)) return std::move(*view);
    }
    return compose_profile(
        ToolProfileInputs{.services = services.tools ? std::shared_ptr<const tools::ToolServices>(services.tools) : nullptr,
                          .areas = areas(),
                          .project_dir = active_project_dir(services)},
        profile);
  };
}

llm_config::ModelSettingsDeps model_settings_deps(const Services& services, ModelState& model, AgentAccess& agents,
                                                  const std::shared_ptr<run::RunService>& runs) {
  return llm_config::ModelSettingsDeps{.where = services.config,
                                       .settings = services.settings,
                                       .override_path = model.config_file(),
                                       .auth = services.auth,
                                       .model = model,
                                       .agents = agents,
                                       .backed_up_conversation =
                                           [run = late(runs)]() -> std::optional<session::SessionText> {
                                         auto* service = run();
                                         return service ? service->backed_up_conversation() : std::nullopt;
                                       },
                                       .opencode = services.opencode};
}

ConfigSettingsDeps config_settings_deps(const Services& services, ModelState& model, const Automation& automation) {
  return ConfigSettingsDeps{.where = services.config,
                            .config = services.settings->config_source(),
                            .override_path = model.config_file(),
                            .model = model,
                            .permissions = automation.permission_reader()};
}

run::KeptConversations kept_conversations(run::LiveAgents& agents, const std::shared_ptr<run::RunService>& runs,
                                          const Conversations& conversations) {
  return run::KeptConversations{.agents = agents, .current_mode = run_mode(runs), .shelf = conversations.shelf()};
}

shelf::ShelfDeps Application::application_shelf_deps(const Services& services, const SharedSignals& signals,
                                                      const RunInbox& inbox,
                                                      std::shared_ptr<run::LiveAgents> agents,
                                                      const std::shared_ptr<run::RunService>& runs) {
  // The shelf is built before the run service: what it asks of the run's state it asks the service in
  // place at each call, through the member (replace_runs swaps the service before the start).
  shelf::ShelfDeps deps;
  deps.database = services.database;
  deps.signals = signals;
  deps.inbox = inbox;
  deps.mode = run_mode(runs);
  deps.set_mode = [run = late(runs)](const std::string& mode) {
    if (auto* service = run()) (void)service->restore_mode(mode);
  };
  deps.agents = std::move(agents);
  deps.legacy_dir = services.folder->config() / "sessions";
  deps.preferences = [settings = services.settings] { return settings->preferences(); };
  deps.forget_conversation = [run = late(runs)] {
    if (auto* service = run()) service->forget_conversation();
  };
  return deps;
}

std::shared_ptr<run::RunService> Application::make_run_service(Application& app, run::RunOptions options) {
  const Services& services = app.services_;
  const Conversations& conversations = app.conversations_;
  const run::ShelfHooks& given = options.shelf;
  if (!given.stored_mode && !given.archive_active && !given.register_session_birth && !given.flush_active_mirror &&
      !given.persist_and_mirror) {
    options.shelf = run::run_service_hooks(conversations.shelf());
  }
  if (!options.hooks.any()) options.hooks = run::startup_hooks(run::hooks_file(services.folder->config()));
  if (!options.workflow_engine) options.workflow_engine = [port = app.workflows_->port()] { return port; };
  // The runs' events reach the windows and the phone server through the application's hub.
  if (!options.events) options.events = app.events_.hub;
  if (options.clock == &system_clock()) options.clock = app.clock_;
  ModelState& model = app.model_;
  PhoneDoor& phone = app.phone_;
  run::RunDeps deps{
      .refine_threshold =
          [&model] { return model.refine_threshold().value_or(ModelConnection::kDefaultRefineForceThreshold); },
      .signals = app.signals_,
      .inbox = app.inbox_,
      .cancel = app.cancel_,
      .agents = app.agents_,
      .enhanced = conversations.enhanced(),
      .tool_permissions = app.automation_.permission_reader(),
      .automation_gate = app.automation_.gate(),
      .keep_relation = [&phone](const std::optional<agent::RelationConfig>& brought) { return phone.keep_relation(brought); },
      .doorbell = services.doorbell,
      .refine_runner = conversations.refine_runner(),
      .shelf = conversations.shelf(),
      .database = services.database,
      .folder = services.folder,
      .settings = services.settings,
      .opencode = services.opencode,
      .tools = services.tools,
      .task_runs = services.task_runs,
      .prompts = services.prompts,
      .workflow_port = app.workflows_->port(),
      .tool_profile = application_profiles(services, *app.workflows_),
      .application_tools = services.tool_registry,
      .annotations = services.annotations};
  return std::make_shared<run::RunService>(std::move(deps), std::move(options));
}

}  // namespace velkor::app
