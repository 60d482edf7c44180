#pragma once
// The application layer's components and their composition. Application builds them in the order they
// depend on each other and owns them for the life of the program; each front end (the window, and the
// tests that drive a run without a window) hands every piece only the components it uses. The functions
// below draw each area's declared deps from those components, and wire the run service (the one
// Application builds over them, which every front end takes from it) to the conversation shelf, the
// user's hooks file and the workflow engine, so every front end runs the same thing. What has a life
// starts in Application::start, in one list (components.hpp), and stops in Application::stop, in reverse;
// a front end adds only what is its own (the window: windows, tray, hot keys).
//
// Who owns what of a run: Application owns the signals, the stop switch, the event hub and the live
// agents (each shared with the pieces that use it); the run service owns the run's state (mode, backup,
// execution record, pause, deferred wake-ups, stamps) and answers for it; the conversations own the
// workflow enhanced-mode choices. The
// external agents the user hid have an owner of their own too, shared by the hand-off commands and the
// doorbell.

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
#include "app/run/live_agents.hpp"
#include "app/run/run_service.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/services.hpp"
#include "app/shelf/shelf.hpp"
#include "app/workflows.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "handoff/hidden_agents.hpp"
#include "utils/cancel.hpp"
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
enum class ToolProfile;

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
  // Over the given services; the model configuration is read through services.config. `clock` stamps the
  // run times unless the run options name another.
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
  // Raises closing(), then stops what started, in reverse; the runtime last. Idempotent.
  void stop();
  bool running() const { return life_ != nullptr; }

  // In the order they are built (and go away in reverse).
  Services& services() { return services_; }
  const Services& services() const { return services_; }
  Automation& automation() { return automation_; }
  // The run's signals (its stage, the prompts and pauses it waits on): the tools, the workflow engine, the
  // approvals, the shelf, the phone and the window read them; the run service writes the stage.
  const SharedSignals& signals() const { return signals_; }
  // The run's inbox (the appended instructions and the notices for the leader): the run service and the
  // runtimes it builds, the plugin runs, the shelf, the hand-off and preference commands share it.
  const RunInbox& inbox() const { return inbox_; }
  // The stop switch of the run under way, handed to every tool registry (the application's and each run's);
  // the run service resets it when a run starts and cancels it to stop one.
  const CancelFlag& cancel_flag() const { return cancel_; }
  // Raised as the application stops, before any component does, and lowered again at the next start: what
  // waits on the user outside a run (the schedule tool's confirmation, a plugin's grant) ends with it.
  const CancelFlag& closing() const { return closing_; }
  // The application's events: the windows and the phone server subscribe while they are there; runs and
  // commands deliver through it.
  const EventHub& events() const { return events_.hub; }
  // The hub with the counter the default emitters number their events with.
  const EventSources& event_sources() const { return events_; }
  // How many agent events the application has numbered; never reset.
  std::uint64_t events_numbered() const { return events_.event_seq->load(); }
  // The external agents the user took off the list: the hand-off commands hide and show them, the
  // doorbell shows one again when it reports.
  const handoff::HiddenAgents& hidden_agents() const { return hidden_agents_; }
  // The leader runtime and the workflow-design agent, reached through their narrow interfaces (one call
  // on an agent; the shelf's slots).
  run::LiveAgents& agents() { return *agents_; }
  ModelState& model() { return model_; }
  Workflows& workflows() { return *workflows_; }
  PhoneDoor& phone() { return phone_; }
  Appearance& appearance() { return appearance_; }
  SpeechState& speech() { return speech_; }
  Conversations& conversations() { return conversations_; }
  // The one owner of the answers to what a run asks; the window's commands and the phone's routes answer
  // through it.
  const Approvals& approvals() const { return approvals_; }
  // The one run service, built over the components above; it owns the run's state (the mode, the
  // conversation backup, the execution record, the pause, the stamps), which
  // the others ask through its operations. Its events go to the application's hub. The reference is to
  // the member: a caller that keeps it reaches the service replace_runs puts in its place.
  const std::shared_ptr<run::RunService>& runs() const { return runs_; }
  // Builds the run service anew with `options` (a test's model configuration, tools, clock, bounds), the
  // rest filled in as for the application's own; refused once started.
  [[nodiscard]] std::expected<void, VelkorError> replace_runs(run::RunOptions options);

 private:
  Services services_;
  Automation automation_;
  // The run's signals, its inbox, the stop switch and the event hub with its counter: owners of their own,
  // shared by the tools, the engine, the approvals, the shelf, the front doors and the run service.
  SharedSignals signals_;
  RunInbox inbox_;
  CancelFlag cancel_;
  CancelFlag closing_;
  EventSources events_;
  // The hidden external agents: an owner of its own, shared by the hand-off commands and the doorbell.
  handoff::HiddenAgents hidden_agents_;
  // The leader runtime and the workflow-design agent. An owner of its own, with its own lock, because two
  // components use it that are built apart: the shelf (built before the run service) files conversations
  // away from its slots and restores them there, and the run service takes the agents for its runs; a
  // service that replace_runs puts in place takes over the same agents.
  std::shared_ptr<run::LiveAgents> agents_;
  ModelState model_;
  // Built in the body: the application's tool registry is made between the signals and the engine, and
  // shared once the schedules have added their tool.
  std::unique_ptr<Workflows> workflows_;
  PhoneDoor phone_;
  Appearance appearance_;
  SpeechState speech_;
  Conversations conversations_;
  // Over the signals, the memory folder (granted principles) and the application's clock; its answers are
  // told through the hub.
  Approvals approvals_;
  // Over all of the above; stopped with the start's list. The shelf, the enhanced-mode commands and the
  // model settings ask it late through this member (it is empty only while it is replaced and at the end).
  std::shared_ptr<run::RunService> runs_;
  const Clock* clock_;
  // The started components and what they hold while they run; null while stopped.
  struct Life;
  std::unique_ptr<Life> life_;

  // The shelf's deps over the services, the signals, the inbox and the agents; the run's state it asks `runs`.
  static shelf::ShelfDeps application_shelf_deps(const Services& services, const SharedSignals& signals,
                                                 const RunInbox& inbox,
                                                 std::shared_ptr<run::LiveAgents> agents,
                                                 const std::shared_ptr<run::RunService>& runs);
  // The run service over the application's components; `options` may preset what a caller replaces
  // (tools, emitters, bounds, clock): the shelf hooks, the hooks of the configuration folder, the
  // workflow engine and the application's event hub are filled in unless given.
  static std::shared_ptr<run::RunService> make_run_service(Application& app, run::RunOptions options);
};

// Where the functions below take `runs`, it is the application's member (Application::runs()), which
// outlives what they make: they keep the reference, not the service, so they reach the service in place
// at each call (replace_runs swaps it before the start); with none (at the end) they answer as over a
// poisoned cell.

// The enhanced-mode switch over the conversations' choices, the run service's mode and backup, the
// configuration file, the agents and the shelf.
enhanced::ModeDeps enhanced_mode_deps(const Services& services, const ModelState& model, const SharedSignals& signals,
                                      AgentAccess& agents, const std::shared_ptr<run::RunService>& runs,
                                      const Conversations& conversations);
llm_config::ModelSettingsDeps model_settings_deps(const Services& services, ModelState& model, AgentAccess& agents,
                                                  const std::shared_ptr<run::RunService>& runs);
ConfigSettingsDeps config_settings_deps(const Services& services, ModelState& model, const Automation& automation);
run::KeptConversations kept_conversations(run::LiveAgents& agents, const std::shared_ptr<run::RunService>& runs,
                                          const Conversations& conversations);
// The agents' tool profiles: each call a view of the profile the application composed once, or one
// composed anew when the application's registry is gone.
std::function<tools::ToolRegistry(ToolProfile)> application_profiles(const Services& services,
                                                                     const Workflows& workflows);

}  // namespace velkor::app
