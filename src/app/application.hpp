#pragma once
// The application layer's components and their composition. Application builds them in the order they
// depend on each other and owns them for the life of the program; each front end (the window, and the
// tests that drive a run without a window) hands every piece only the components it uses. The functions
// below draw each area's declared deps from those components, and wire the run service (the one
// Application builds over them, which every front end takes from it) to the conversation shelf, the
// user's hooks file and the workflow engine, so every front end runs the same thing. What has a life
// starts in Application::start, in one list (components.hpp), and stops in Application::stop, in reverse;
// a front end adds only what is its own (the window: windows, tray, hot keys).

#include <expected>
#include <memory>

#include "app/appearance.hpp"
#include "app/approvals/approvals.hpp"
#include "app/automation.hpp"
#include "app/components.hpp"
#include "app/conversations.hpp"
#include "app/emitter.hpp"
#include "app/enhanced_mode.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/settings.hpp"
#include "app/model_state.hpp"
#include "app/pending_services.hpp"
#include "app/phone_door.hpp"
#include "app/run/run_service.hpp"
#include "app/run/run_state.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/services.hpp"
#include "app/shelf/shelf.hpp"
#include "app/workflows.hpp"
#include "utils/clock.hpp"
#include "wfengine/engine_events.hpp"

namespace velkor::mobile {
struct MobileHost;
}
namespace velkor::relay {
struct RelayHost;
}
namespace velkor::handoff {
struct HandoffPlaces;
}

namespace velkor::app {

class WindowShell;

// What a front end hands the start: where the components' events go, and the hosts its commands drive.
struct FrontEnd {
  // The shelf's events, the schedules' confirmations, the ledger's changes and the hand-off's HUD lines.
  std::shared_ptr<agent::EventEmitter> events;
  // Where the workflows' events go.
  wfengine::WindowEventSink workflow_events;
  std::shared_ptr<mobile::MobileHost> phone;
  std::shared_ptr<relay::RelayHost> relay;
  // The hand-off folders and the program the contracts name.
  std::shared_ptr<const handoff::HandoffPlaces> handoff;
};

class Application {
 public:
  // Over the application's services (Services::for_application); never fails. `clock` stamps the run
  // times.
  explicit Application(const Clock& clock = system_clock());
  // Over the given services; the model configuration is read through services.config.
  explicit Application(Services services, const Clock& clock = system_clock());
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops what still runs.
  ~Application();

  // Starts, in this order: the runtime, the background-task watchdog, the settings watcher, the
  // conversation shelf, the workflow engine, its schedules, the forwarder of its events, the workflow runs
  // and the run service (which only stop), the phone server (when phone access was left on), the hand-off
  // folders, the relay client, the hand-off doorbell and the background-task ledger. A part of `front_end` not
  // given fails the start of the component that uses it. At the first start that fails, what had started is stopped again and the failure names that
  // component; so is a second start while the first runs.
  [[nodiscard]] std::expected<void, StartFailure> start(FrontEnd front_end);
  // Stops what started, in reverse; the runtime last. Idempotent.
  void stop();
  bool running() const { return life_ != nullptr; }

  // In the order they are built (and go away in reverse).
  Services& services() { return services_; }
  const Services& services() const { return services_; }
  Automation& automation() { return automation_; }
  RunState& run() { return run_; }
  ModelState& model() { return model_; }
  Workflows& workflows() { return *workflows_; }
  PhoneDoor& phone() { return phone_; }
  Appearance& appearance() { return appearance_; }
  SpeechState& speech() { return speech_; }
  Conversations& conversations() { return conversations_; }
  // The one owner of the answers to what a run asks; the window's commands and the phone's routes answer
  // through it.
  const Approvals& approvals() const { return approvals_; }
  // The one run service, built over the components above; its events go to the run state's hub.
  const std::shared_ptr<run::RunService>& runs() const { return runs_; }
  // Builds the run service anew with `options` (a test's model configuration, tools, clock, bounds), the
  // rest filled in as for the application's own; refused once started.
  [[nodiscard]] std::expected<void, VelkorError> replace_runs(run::RunOptions options);

 private:
  Services services_;
  Automation automation_;
  RunState run_;
  ModelState model_;
  // Built in the body: the application's tool registry is made between the run state and the engine,
  // and shared once the schedules have added their tool.
  std::unique_ptr<Workflows> workflows_;
  PhoneDoor phone_;
  Appearance appearance_;
  SpeechState speech_;
  Conversations conversations_;
  // Over the run state's signals, the memory folder (granted principles) and the application's clock.
  Approvals approvals_;
  // Over all of the above; stopped with the start's list.
  std::shared_ptr<run::RunService> runs_;
  // The started components and what they hold while they run; null while stopped.
  struct Life;
  std::unique_ptr<Life> life_;
};

// The enhanced-mode switch over the run state, the configuration file and the shelf.
enhanced::ModeDeps enhanced_mode_deps(const Services& services, const ModelState& model, RunState& run,
                                      const Conversations& conversations);
// The default emitters' hub and event counter.
EventSources event_sources(RunState& run, PhoneDoor& phone);
llm_config::ModelSettingsDeps model_settings_deps(const Services& services, ModelState& model, RunState& run);
ConfigSettingsDeps config_settings_deps(const Services& services, ModelState& model, const Automation& automation);
run::KeptConversations kept_conversations(RunState& run, const Conversations& conversations);
// The application's shelf over the services' database, the run state's signals, mode and enhanced-mode
// map, with conversations held by the run service's live agents.
shelf::ShelfDeps application_shelf_deps(const Services& services, RunState& run);
run::RunDeps run_deps(const Services& services, ModelState& model, RunState& run, const Automation& automation,
                      const Workflows& workflows, PhoneDoor& phone, const Conversations& conversations);

// `options` may preset what a caller replaces (tools, emitters, bounds); the shelf hooks, the hooks of
// the configuration folder and the workflow engine are filled in unless given.
std::shared_ptr<run::RunService> make_run_service(const Services& services, ModelState& model, RunState& run,
                                                  const Automation& automation, const Workflows& workflows,
                                                  PhoneDoor& phone, const Conversations& conversations,
                                                  run::RunOptions options = {});

}  // namespace velkor::app
