#pragma once
// The one place that runs the leader: message submission from every entry (window, hand-off wake-up,
// phone, relay), the run task with its retry, recovery and completion, the leader-turn memory entry,
// hand-off wake-up rounds, and the run-control operations (pause, continue, terminate, graceful stop,
// append queue, interrupt, force reset, mode switch, retry). Commands and other areas call it. It owns
// the run's state (the mode, the conversation backup and the instruction, the execution record, the pause
// switch, the enhanced-mode choices, the deferred wake-ups, the stamps of the latest run) privately: the
// others ask its operations. What it shares with the application (the signals, the stop switch, the live
// agents, the event hub) comes with its deps and options.
//
// Threads: a started run and every wake-up run on threads this service owns and joins in stop(); the
// caller of submit() waits for its run's answer with a bound. The deps' locks are taken one at a time
// and never across a wait.

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/relation.hpp"
#include "config/model_registry.hpp"
#include "hooks/hook_runner.hpp"
#include "app/run/doorbell.hpp"
#include "app/run/references.hpp"
#include "app/run/run_refusal.hpp"
#include "app/run/submit_outcome.hpp"
#include "app/pending_services.hpp"
#include "app/enhanced_mode.hpp"
#include "app/emitter.hpp"
#include "app/run_stage.hpp"
#include "app/ui_records.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/texts.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor::runtime {
struct AgentOutput;
class WorkflowEngine;
}

namespace velkor::agent {
class EventEmitter;
}
namespace velkor::tools {
class ToolRegistry;
class SharedToolRegistry;
struct ToolServices;
}
namespace velkor::agent {
class TaskRunRegistry;
struct PromptServices;
}
namespace velkor::store {
class Database;
}
namespace velkor::annotation {
class AnnotationFile;
}
namespace velkor {
class AutomationGate;
class DataFolder;
struct ToolPermissions;
}
namespace velkor::session {
class Session;
}
namespace velkor::llm {
class OpencodeSession;
}

namespace velkor::app {

namespace interaction {
struct RefineReply;
class RefineRunnerSlot;
}
namespace shelf {
enum class AgentKind : std::uint8_t;
class Shelf;
}

class SettingsService;
enum class ToolProfile;
struct ConfigFileTree;
struct SettingsSnapshot;
struct PendingRetry;
struct SessionState;
struct ExecutionState;
struct LeaderRuntime;
struct WorkflowAgent;

namespace run {

class LiveAgents;
struct HeldAgents;
struct RuntimeKit;
struct RefineSide;
struct RunPlan;

// One message as an entry hands it over.
struct SubmitRequest {
  std::string message;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<HistoryMessage>> history;
  std::optional<agent::RelationConfig> relation;
  std::optional<std::string> mode;
  std::optional<std::vector<ChatReference>> references;
  std::optional<std::string> send_id;
  std::optional<std::string> source;  // "desktop" when absent
  bool new_session = false;
  // The entry's own stop (a relay that gives up waiting for its task): requested while the run this message
  // started goes on, it stops that run as interrupt() does. An appended or refused message ignores it, so
  // it never reaches a run another entry started.
  std::stop_token stop;
  // A message that finds the stage idle but loses the start to a run that begins meanwhile: joins that
  // run as an append (as if it had come a moment later) when set, else is refused as busy.
  bool join_if_started_meanwhile = false;
};

// Where the session shelf plugs in; every member may be left empty (nothing is filed or mirrored).
struct ShelfHooks {
  // The mode stored with a conversation's snapshot.
  std::function<std::optional<std::string>(const std::string& session_id)> stored_mode;
  // Files the active conversation away under `label`; called with the agents locked.
  std::function<void(HeldAgents& agents, std::string_view label)> archive_active;
  std::function<void(const session::Session& session)> register_session_birth;
  std::function<void()> flush_active_mirror;
  // Stores a conversation's snapshot and its row under the mode label (the workflow agent's after a run).
  std::function<void(std::string_view label, const session::Session& session)> persist_and_mirror;
  // Takes the conversation a resume or a switch handed over while no agent held one (nothing when none).
  std::function<std::optional<std::string>()> take_handed_conversation;
  // The same conversation, left where it is: what the window shows until a run takes it up.
  std::function<std::optional<std::string>()> handed_conversation;
  // Hands the filed conversation `id` of `mode` over as a switch to it does while no agent holds one;
  // false when it is not filed under that mode (any more).
  std::function<bool(const std::string& id, std::string_view mode)> hand_over;
};

// The services the service uses and the handles it shares with the application. The referenced owners
// outlive the service. The run's own state is not among them: the service owns it (see RunService).
struct RunDeps {
  // The forced-refine threshold in use (its owner is the model connection's).
  std::function<double()> refine_threshold;
  // The application's run signals; the service alone writes the stage.
  SharedSignals signals;
  // The application's run inbox: the appended instructions and the notices for the leader.
  RunInbox inbox;
  // The application's stop switch, which every tool registry carries: reset when a run starts,
  // cancelled to stop one.
  CancelFlag cancel;
  // The leader runtime and the workflow-design agent: the service takes one for a run and puts it back
  // when the run ends (the shelf files conversations in the same slots).
  std::shared_ptr<LiveAgents> agents;
  // The workflow enhanced mode's state, which a new workflow agent binds and leaving the mode turns off
  // (null: one of the service's own).
  std::shared_ptr<enhanced::EnhancedModes> enhanced;
  // The user's tool-permission switches as they are now (each runtime reads them at every call).
  std::function<ToolPermissions()> tool_permissions;
  std::shared_ptr<AutomationGate> automation_gate;
  // Keeps the identity a message brought (none: nothing) over the one kept, and answers the identity the
  // run goes with; empty: the run goes with what the message brought.
  std::function<std::optional<agent::RelationConfig>(const std::optional<agent::RelationConfig>&)> keep_relation;
  // The doorbell whose reports the rounds take into their prompts; null: one of the service's own.
  std::shared_ptr<HandoffDoorbell> doorbell;
  // Filled with the service's session refine while it lives; may be null.
  std::shared_ptr<interaction::RefineRunnerSlot> refine_runner;
  // The shelf the workflow conversations' stored modes are read from (the enhanced-mode switch a new
  // workflow agent binds); may be null.
  std::shared_ptr<shelf::Shelf> shelf;
  // Opened lazily; null without a database (nothing is stored then).
  std::shared_ptr<store::Database> database;
  // The folders of the program's files (plans, the plugin root); never null.
  std::shared_ptr<const DataFolder> folder;
  std::shared_ptr<SettingsService> settings;
  // Handed to every model client factory of a run; null: no OpenCode Go session header.
  std::shared_ptr<const llm::OpencodeSession> opencode;
  std::shared_ptr<tools::ToolServices> tools;
  std::shared_ptr<agent::TaskRunRegistry> task_runs;
  // What the agents' prompts read (tenets, skills, the active custom agent, the doorbell); null: none.
  std::shared_ptr<const agent::PromptServices> prompts;
  // The workflow engine as the agents see it.
  std::shared_ptr<runtime::WorkflowEngine> workflow_port;
  // The application's tool profiles (the leader's with the desktop client when there is one, the
  // execution sub-agent's, the workflow-design agent's), each call a view of the profile the application
  // composed once (tool_profiles.hpp, profile_view). RunOptions may replace each.
  std::function<tools::ToolRegistry(ToolProfile)> tool_profile;
  // The application's one registry: every profile a run takes is a view of it, so the handles the
  // application installs on it (the schedule callback, the bridges, the UI-tree backend) serve the run
  // at each call, however late they came. Null: the profiles serve through their own handles.
  std::shared_ptr<const tools::SharedToolRegistry> application_tools;
  // The user's annotations (the window's 批注 list): each turn's text carries those its message names.
  // Null: none.
  std::shared_ptr<annotation::AnnotationFile> annotations;
};

struct RunOptions {
  const Clock* clock = &system_clock();
  // The models a run is planned with, read once as it begins (default: the settings snapshot of the deps).
  std::function<Result<config::ModelRegistry>()> load_registry;
  // The tool registries of the leader and of its execution sub-agent (default: the deps'). The service
  // wires them to the signals, cancel flag and gate of its deps and makes them views of the application's
  // registry.
  std::function<tools::ToolRegistry()> leader_tools;
  std::function<tools::ToolRegistry()> exec_tools;
  // The workflow-design agent's tools (default: the deps') and the workflow
  // engine it validates and runs workflows with. Without an engine (none given, or one that answers none)
  // the workflow mode is refused.
  std::function<tools::ToolRegistry()> workflow_tools;
  std::function<std::shared_ptr<runtime::WorkflowEngine>()> workflow_engine;
  // The hub the default emitters below deliver through: the application's, which the windows and the
  // phone server subscribe to (default: one of the service's own that nobody has joined).
  std::optional<EventHub> events;
  // The events of runs and commands (default: the hub's).
  std::function<std::shared_ptr<agent::EventEmitter>()> emitter;
  // Events that reach the windows only (pause, retry); default: the hub's windows' listeners.
  std::function<std::shared_ptr<agent::EventEmitter>()> window_emitter;
  hooks::HookConfig hooks;
  // Where referenced workflows, skills and knowledge pages are read (default: the data folder's plugin root).
  std::optional<std::filesystem::path> plugin_root;
  ShelfHooks shelf;
  // The context window of a model under a provider, asked as a run is planned (default: the model
  // configuration, then the built-in table); none when unknown.
  std::function<std::optional<std::uint64_t>(const std::string& model, const std::string& provider)> context_window;
  // How long force_reset waits for a run to end.
  std::chrono::milliseconds force_reset_wait{10000};
  // How long submit() waits for its run's answer.
  std::chrono::milliseconds answer_bound{std::chrono::hours(2)};
};

// How long a refine turn cancelled at its limit may take to hand its agent back.
inline constexpr std::chrono::seconds kRefineHandBack{30};

// ExecutionStateSnapshot of get_execution_state.
// What becomes of a leader turn that ended with an error: nothing more when it was cancelled; a retry the
// user starts when the model error is retryable or when a tool already ran (a silent second run would
// repeat what those tools did); otherwise one recovery run from the backup.
enum class FailureRoute : std::uint8_t { GiveUp, OfferRetry, Recover };
// `retryable` is the judgement made on the error value where the turn failed, never on its words.
FailureRoute route_failure(bool cancelled, bool retryable, bool tools_ran);

class RunService {
 public:
  explicit RunService(RunDeps deps, RunOptions options = {});
  ~RunService();
  RunService(const RunService&) = delete;
  RunService& operator=(const RunService&) = delete;

  // Asks a running turn to stop and joins every thread; later submissions are refused.
  void stop();

  // ---- submission ----
  // Starts a run with the message when idle, joins the running round with it (queued, or as the paused
  // round's answer), or refuses it; the outcome's code says which, for every entry alike.
  [[nodiscard]] Submitted submit(SubmitRequest request);
  // A done or blocked hand-off report: starts a wake-up round when idle (true), else defers it to the end
  // of the round (once per text) when the report is still waiting then.
  bool try_spawn_leader_round(std::string text);

  // ---- reading ----
  bool is_busy() const;
  // The round's stage now: idle, running, or finalizing (its memory write or its automatic refine).
  RoundStage stage() const;
  // Whether a run could start now: the model configuration loads and its main binding makes a client.
  bool llm_configured() const;
  ExecutionSnapshot execution_state() const;
  std::string current_mode() const;
  [[nodiscard]] std::expected<std::vector<HistoryMessage>, RunRefusal> chat_history() const;

  // ---- the run's state, as the pieces beside the service ask it ----
  // The agent mode of the next run: "leader", "workflow" or "custom"; none when the cell is poisoned.
  std::optional<std::string> mode() const;
  // The mode a conversation brings back (the shelf's resume and switch), kept as it stands; false when
  // the cell is poisoned (the mode stays as it was). The user's switch is set_mode below.
  bool restore_mode(std::string mode);
  // The backed-up conversation; none when there is none or the cell is poisoned.
  std::optional<session::SessionText> backed_up_conversation() const;
  // Before a turn the service does not start itself (a session refine): the stop switch reset and the
  // pause forgotten, as at a run's start.
  void clear_run_flags();
  // A new chat begins: forgets the backed-up conversation, the last turn's message (with its images and
  // send id) and the failed turn kept for a retry. A run that failed outright leaves them behind, and the
  // window would show that conversation again, and the next message continue it. A poisoned cell is left.
  void forget_conversation();

  // ---- run control ----
  std::string pause();
  // Opens a pause under a fresh action id (answered by continue, terminate or a message), tells the windows
  // (and the phones too when `tell_phones`) and answers the id.
  std::string open_pause(bool tell_phones);
  void continue_execution(const std::string& action_id);
  void terminate_execution(const std::string& action_id);
  std::string graceful_stop();
  // "appended" or "duplicate"; refused as AppendEmpty, or AppendIdle when no round runs.
  [[nodiscard]] std::expected<std::string, CodedError> append_instruction(const std::string& action_id,
                                                                          const std::string& instruction);
  std::vector<std::string> append_queue() const;
  // The queue left; AppendGone for an index the queue no longer has.
  [[nodiscard]] std::expected<std::vector<std::string>, CodedError> remove_append_queue_item(std::uint64_t index);
  // The hard stop, the one sequence behind the window's command and the phone's route: the run's cancel
  // flag, the pause forgotten, the workflow run shown on the HUD cancelled as the user's stop, and the
  // foreground processes ended. Its result text begins "Task interrupted: ".
  std::string interrupt();
  // Refused as RunForceResetStuck when the running turn does not end within the wait.
  [[nodiscard]] std::expected<std::string, CodedError> force_reset();
  [[nodiscard]] std::expected<void, RunRefusal> set_mode(const std::string& requested);
  // Refused as RunNoRetry, RunRetryBusy, PoisonedLock, the gate's refusal (Detail) or why the run failed.
  [[nodiscard]] std::expected<ProcessInputResponse, CodedError> retry();
  void refine_skip();

  // ---- the stage lent to runs that are not the service's own ----
  // The session refine and a plugin's chat take the stage here: idle -> running as a run's start does, or
  // nothing while any run holds it. While it is lent, a message is refused as busy and no instruction is
  // appended (the lent run is not the leader's round). The lease needs nothing of the service to end; its
  // end replays the hand-off wake-ups put off while it was out, so the holder lets go of its automation
  // lease first.
  [[nodiscard]] std::optional<StageLease> claim_stage();

 private:
  // The tests' way to a backed-up conversation of a given shape (tests/support/run_service_seam.hpp).
  friend struct RunServiceSeam;
  // The run's own cells (run_state.hpp); only the service works on them.
  struct State;
  struct RunTask;
  struct Admitted;
  class BusyGuard;
  class WakeReplay;

  // ---- session refine ----
  // One turn of the active conversation's agent on the refine instruction: no tool runs, the turn's events
  // go to `sink`, and a turn that fails, times out or yields no summary leaves the conversation as it was.
  // Bounded by `limit` (and, once cancelled at the limit, by kRefineHandBack); the agent is back in its
  // slot when this answers. The service installs it as the deps' refine runner while it lives.
  [[nodiscard]] std::expected<interaction::RefineReply, CodedError> refine_turn(shelf::AgentKind agent,
                                                                                std::string_view instruction,
                                                                                std::shared_ptr<agent::EventEmitter> sink,
                                                                                std::chrono::seconds limit);
  // The pause and graceful-stop switch, forgotten when a run starts (and by a session refine, which runs
  // on the same switches).
  void forget_pause();

  Submitted start_run(SubmitRequest request, std::string source);
  // The running round takes the message: the mode it was started in is restored first, a repeat of its
  // main instruction is dropped, a paused round gets it as the pause's answer, else it is queued.
  Submitted join_running(const SubmitRequest& request, const std::string& source, bool joined);
  // While a round runs, the mode must be the one its conversation was started in: a mode that drifted
  // meanwhile would make the next round pick the wrong agent.
  void repair_mode_drift();
  // Whether the conversation the shelf handed over (none: yes) is one for a run of this agent: a workflow
  // conversation for the workflow-design agent, any other for the leader.
  bool handed_conversation_fits(bool workflow) const;
  std::expected<ProcessInputResponse, CodedError> run_task(RunTask& task);
  std::expected<ProcessInputResponse, CodedError> run_workflow(RunTask& task, std::string effective);
  ProcessInputResponse complete(RunTask& task, runtime::AgentOutput output);
  // Why the current conversation of the leader (or the workflow agent) is not stored; nothing when it is.
  std::optional<std::string> unsaved_conversation_error(bool workflow) const;
  void persist_leader_turn(const std::string& message, const std::string& answer, bool success,
                           const std::vector<agent::ExecutionStep>& steps);
  void count_tokens_and_refine(RunTask& t);
  RefineSide leader_side(LeaderRuntime held, const std::string& text, std::shared_ptr<agent::EventEmitter> sink);
  RefineSide workflow_side(WorkflowAgent held, const std::string& text, std::shared_ptr<agent::EventEmitter> sink);
  void defer_if_busy(const std::string& text, const std::string& reason);
  void replay_deferred_wakes();
  // Appended instructions a round ended without taking: kept for the next turn, in the round's `mode` (told
  // to the user instead when the round was stopped), which start_carried_appends begins once the round has
  // let go.
  void carry_appends(std::vector<std::string> left, std::optional<std::string> mode);
  void start_carried_appends();
  // Instructions the user took back out of the queue during the round: the conversation keeps them as the
  // window marks them (not run), once the round has handed its conversation back.
  void keep_taken_back();
  // False (and nothing started) once the service is stopping.
  bool spawn(std::function<void()> job);
  std::shared_ptr<agent::EventEmitter> emitter() const;
  // The settings as they are published now, read by the operations that begin a run or answer about the
  // next one; what a run reads after it begins comes from its plan.
  std::shared_ptr<const SettingsSnapshot> settings_reading() const;
  // The reading's models (or those RunOptions::load_registry reads in their place).
  Result<config::ModelRegistry> registry_of(const SettingsSnapshot& reading) const;
  // The plan of a run in `mode` answered by `agent`'s model, from the one reading given.
  std::expected<RunPlan, CodedError> plan_run(const SettingsSnapshot& reading, config::ModelRegistry registry,
                                              std::string mode, std::string agent) const;
  // What a retry asks when no failed turn was kept for it: the held conversation's unanswered question.
  std::optional<PendingRetry> retry_from_conversation(const RunPlan& plan);
  // Whether a failed turn kept for a retry is of the leader conversation the window now holds (the kept
  // runtime's, else the one handed to the next run); true when neither holds a conversation to tell.
  bool retry_is_for_held_conversation(const PendingRetry& pending) const;
  // The kept leader conversation's id, when there is one.
  std::optional<std::string> current_session_id() const;
  // The enhanced-mode switch over the service's own state, as a new workflow agent binds it.
  enhanced::ModeDeps enhanced_deps();
  // The stamps of the latest run's start and end (ms since the Unix epoch on the service's clock, 0 =
  // never), which tell a message sent again from a new one.
  std::uint64_t completed_at_ms() const;
  void record_process_start();
  void record_completion();
  // Whole seconds since the latest run started / ended; -1 when never. A stamp in the future counts as 0.
  std::int64_t elapsed_since_process_start() const;
  std::int64_t elapsed_since_completion() const;

  RunDeps deps_;
  RunOptions options_;
  std::unique_ptr<State> state_;
  std::unique_ptr<RuntimeKit> kit_;
  std::shared_ptr<HandoffDoorbell> doorbell_;
  // The instructions carried to the next turn, and the mode of the round they were appended to (as its
  // message named it; none: the leader's).
  struct CarriedAppends {
    std::vector<std::string> texts;
    std::optional<std::string> mode;
  };
  Locked<CarriedAppends> carried_appends_;
  // What the user took back, in order: the instruction, when (ms since the Unix epoch), and how many
  // messages the conversation held then.
  struct TakenBack {
    std::string text;
    std::uint64_t at = 0;
    std::uint64_t after = 0;
  };
  Locked<std::vector<TakenBack>> taken_back_;

  mutable std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  bool stopping_ = false;

  // Whether the stage is lent now; the lock makes the claim and this mark one step for the readers. As the
  // stage comes back, `handed_back` runs what the end of the service's own rounds runs (the wake-ups put off
  // while it was out); stop() clears it, so a lease that outlives the service calls nothing of it.
  struct LentStage {
    std::mutex mutex;
    bool lent = false;
    std::function<void()> handed_back;
  };
  std::shared_ptr<LentStage> lent_ = std::make_shared<LentStage>();
  bool stage_lent() const;
};

}  // namespace run
}  // namespace velkor::app
