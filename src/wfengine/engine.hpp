#pragma once
// The workflow engine: the one object through which the program reaches the stored workflows, their runs
// and their events. It owns the store, the event bus, the step runner and the executor; it holds what
// start-up and the agents hand it (model client, client factory, tool registry, busy predicate); it keeps
// the single active-run slot that admits one workflow run in the whole process; and it runs a stored
// workflow for every caller through execute_workflow.
//
// Thread-safe: every operation may be called from any thread. The handed services sit under a lock of
// their own and a run takes a copy of them when it starts, so a re-binding while a run goes on never
// changes what that run uses, and run control (pause, resume, cancel) never waits for a run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "core/signals.hpp"
#include "utils/clock.hpp"
#include "utils/copy_presence.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/events.hpp"
#include "workflow/executor.hpp"
#include "workflow/report.hpp"
#include "workflow/types.hpp"
#include "wfengine/busy_text.hpp"

namespace velkor::agent {
class SecurityGuard;
}
namespace velkor::config {
class ConfigSource;
}
namespace velkor::llm {
class ApiClient;
class ClientFactory;
class OpencodeSession;
}  // namespace velkor::llm
namespace velkor::tools {
class ToolRegistry;
}
namespace velkor::workflow {
class DebugSessions;
class WorkflowStore;
class WorkflowSource;
}  // namespace velkor::workflow

namespace velkor::wfengine {

// Where a run comes from; its label is the owner the active-run slot records.
enum class RunSource { Leader, Workflow, Custom, Ui, Schedule, Plugin };
std::string_view run_source_label(RunSource source);
// The agent sources are refused only by a run in the slot; the others also while an agent run is busy.
bool is_agent_source(RunSource source);


struct ActiveRunInfo {
  std::string workflow_id;
  std::string run_id;
  std::string owner;
  std::uint64_t started_at_ms = 0;
  bool operator==(const ActiveRunInfo&) const = default;
};

// The schedule service as the engine reaches it, installed by the service: a workflow's binding removed,
// and the workflows that have one.
class ScheduleRemoval {
 public:
  virtual ~ScheduleRemoval() = default;
  virtual void remove_schedule(const std::string& workflow_id) = 0;
  // The workflows whose schedule is bound (it fires when enabled). A workflow's own copy of its schedule
  // outlives a binding the start could not restore, so the copy alone does not say it is in force.
  virtual std::vector<std::string> bound_schedules() const = 0;
};

// Deleting a saved chat-agent profile, installed by the chat-agent store.
class ChatAgentProfiles {
 public:
  virtual ~ChatAgentProfiles() = default;
  [[nodiscard]] virtual Status delete_profile(const std::string& agent_id) = 0;
};

class WorkflowEngine;
// Makes the step runner the executor drives; called once by the engine's constructor, with the engine
// itself so that step bodies can reach its model client and store.
using StepRunnerFactory = std::function<std::unique_ptr<workflow::StepRunner>(WorkflowEngine& engine)>;

struct EngineOptions {
  // The store's root: <plugin root>/workflows. A workflow's folder there also holds its params.json and
  // its exports.
  std::filesystem::path workflows_root;
  const Clock* clock = nullptr;  // the system clock when null
  // The model configuration in use (model checks, the workflow model client); null: the default
  // configuration, read on each use.
  std::shared_ptr<const config::ConfigSource> config;
  // Where chat steps read their knowledge entries; the checks look them up there (empty: as written).
  std::filesystem::path knowledge_root;
  // The OpenCode Go session the engine's model clients send; null: none.
  std::shared_ptr<const llm::OpencodeSession> opencode;
  // The rules a tool step of a run nobody watches is held to (from the window, a schedule, a plugin): what
  // they would put to the user is refused. Null: none.
  std::shared_ptr<const agent::SecurityGuard> unattended_rules;
};

struct ExecuteRequest {
  std::string workflow_id;
  std::optional<Json> inputs;  // an object of values by name
  workflow::CallerSecrets secrets;  // what the caller holds secret in `inputs`
  workflow::ToolRunner tools;
  // Checked against when given; else the schemas of the engine's tool registry, when it has one.
  std::optional<std::vector<ToolDefinition>> tool_definitions;
  RunSource source = RunSource::Ui;
  bool fresh = false;
  workflow::HudSink hud;  // optional
  // A run the caller already announced as started: when it fails before the run driver announces it
  // itself, a final error event tells the listeners so they stop waiting for it.
  bool announced = false;
  // A debug run: its own run id for the slot, its own store, its trace and hooks; never exported.
  std::optional<std::string> run_id;
  workflow::WorkflowStore* store = nullptr;
  std::shared_ptr<workflow::StepTrace> trace;
  std::shared_ptr<workflow::DebugHooks> debug;
};

class WorkflowEngine {
 public:
  WorkflowEngine(EngineOptions options, const StepRunnerFactory& steps);
  ~WorkflowEngine();
  WorkflowEngine(const WorkflowEngine&) = delete;
  WorkflowEngine& operator=(const WorkflowEngine&) = delete;

  workflow::WorkflowStore& store() { return *store_; }
  workflow::EventBus& events() { return bus_; }
  workflow::Executor& executor() { return *executor_; }
  const EngineOptions& options() const { return options_; }

  // Loads the stored workflows and logs the outcome; a failed load leaves the store as it was.
  Status initialize();

  // ---- handed services (last writer wins) ----
  // The application's run signals, which the run's tools and the busy predicate read.
  void set_signals(SharedSignals signals);
  SharedSignals signals() const;
  void set_llm_client(std::shared_ptr<llm::ApiClient> client);
  std::shared_ptr<llm::ApiClient> llm_client() const;
  void set_tools(std::shared_ptr<const tools::ToolRegistry> registry);
  std::shared_ptr<const tools::ToolRegistry> tools() const;
  void set_client_factory(std::shared_ptr<const llm::ClientFactory> factory);
  std::shared_ptr<const llm::ClientFactory> client_factory() const;
  // The models of a run: its client, and the factory of the clients its steps name.
  struct RunModels {
    std::shared_ptr<llm::ApiClient> client;
    std::shared_ptr<const llm::ClientFactory> factory;
  };
  // How the models of a run started from the window, a schedule, a debug session or a plugin, and of a
  // scoped edit, are found: asked once as each begins. Without one, or when it fails for a run, the handed
  // client and factory. A run an agent starts uses what the agent lent.
  // A failure is the text the user is shown, as it stands: the settings' own message ("no model configured
  // for mode 'workflow'") or the display text of the error met.
  using ModelsFound = std::expected<RunModels, std::string>;
  void set_model_resolver(std::function<ModelsFound()> resolve);
  // The models a run (or a scoped edit) beginning now goes by.
  [[nodiscard]] ModelsFound resolve_models() const;
  // The models of the run going on; the handed ones when no run goes on.
  RunModels run_models() const;
  // True while another automation run is busy; consulted for runs from the window, schedules and plugins.
  void set_busy_provider(std::function<bool()> busy);
  // The HUD a run shows its progress on when its caller brings none: the runs started from the window, a
  // schedule or a plugin, which own the HUD as every run does. A debug run keeps off it; a run an agent
  // starts shows on the agent's own.
  void set_run_hud(workflow::HudSink hud);
  void set_schedule_removal(std::shared_ptr<ScheduleRemoval> removal);
  void set_chat_agent_profiles(std::shared_ptr<ChatAgentProfiles> profiles);

  // ---- the active-run slot and run control ----
  std::optional<ActiveRunInfo> active_run_info() const;
  bool is_paused(std::string_view workflow_id) const;
  // Whether a run of the workflow is registered with the executor (it has started and not ended).
  bool has_run(std::string_view workflow_id) const;
  void pause_workflow(std::string_view workflow_id);
  // Pauses the workflow's run going on; false, keeping nothing, when it has none: a pause kept for no run
  // would hold the workflow's next run (a schedule's too) paused, with the run slot, until someone resumed it.
  bool pause_run(std::string_view workflow_id);
  void resume_workflow(std::string_view workflow_id);
  // Cancels the run of the workflow: every debug run of it first (so it ends as a cancelled debug run),
  // then the executor's run, which wakes when paused.
  void cancel_workflow(std::string_view workflow_id);
  // The user's stop of the workflow's run going on (a debug run of it too), marked as the user's; false,
  // changing nothing, when it has none: a stop kept for no run would later be reported to an agent as its
  // own run's.
  bool stop_run(std::string_view workflow_id);
  // The debug runs going on, by run id; the debug commands register theirs here.
  const std::shared_ptr<workflow::DebugSessions>& debug_sessions() const { return debug_sessions_; }
  // The user stopped a run from the window, a shortcut or the phone; the agent that started the run
  // reads and clears the mark when its run ends.
  void mark_user_cancelled() { user_cancelled_.store(true); }
  bool take_user_cancelled() { return user_cancelled_.exchange(false); }
  // The user's interrupt: cancels the run of the workflow shown on the HUD (a paused one wakes to find
  // itself cancelled) and marks the stop as the user's. The workflow's id, or nothing when no run owns
  // the HUD (then nothing changes).
  std::optional<std::string> cancel_hud_owner();

  // ---- stored workflows ----
  // Runs the stored workflow to its end on the calling thread: the driver's summary or its failure.
  [[nodiscard]] Result<std::string> execute_workflow(ExecuteRequest request);
  // Every stored workflow the store can produce, in its list order.
  std::vector<workflow::Workflow> list_workflows();
  // The workflows whose schedule is bound; none without a schedule service.
  std::vector<std::string> bound_schedules() const;
  // Deletes the workflow, its schedule and the saved chat agents that only it used.
  [[nodiscard]] Status delete_workflow(const std::string& id);
  // The static check (against the engine's tool schemas when it has a registry) merged with the call check.
  workflow::ValidationReport validate(const workflow::Workflow& wf) const;
  // The same against `tools`, the schemas of the tools the asking agent offers its model.
  workflow::ValidationReport validate(const workflow::Workflow& wf, const std::vector<ToolDefinition>& tools) const;
  // <name>.export.json and <name>.export.md in <workspace root>/plugin/workflows/<id>.
  [[nodiscard]] Status export_workflow(const std::string& id);

 private:
  class SlotGuard;
  [[nodiscard]] Result<SlotGuard> claim_slot(const std::string& workflow_id, std::optional<std::string> run_id,
                                             RunSource source);
  void release_slot();
  void forget_pause(std::string_view workflow_id);
  [[nodiscard]] Result<std::string> run_claimed(ExecuteRequest& request, bool& announced);
  const Clock& clock() const { return *clock_; }

  EngineOptions options_;
  const Clock* clock_;
  std::unique_ptr<workflow::WorkflowStore> store_;
  // This copy's presence beside the store, taken by initialize().
  CopyPresence presence_;
  workflow::EventBus bus_;
  std::unique_ptr<workflow::StepRunner> steps_;
  std::unique_ptr<workflow::Executor> executor_;
  const std::shared_ptr<workflow::DebugSessions> debug_sessions_;

  struct Handed {
    SharedSignals signals;
    std::shared_ptr<llm::ApiClient> llm_client;
    std::shared_ptr<const tools::ToolRegistry> tools;
    std::shared_ptr<const llm::ClientFactory> client_factory;
    std::shared_ptr<ScheduleRemoval> schedule_removal;
    std::shared_ptr<ChatAgentProfiles> chat_profiles;
    std::function<ModelsFound()> resolve_models;
    workflow::HudSink run_hud;
  };
  mutable std::mutex handed_mutex_;
  mutable Handed handed_;  // tools() refreshes the registry with the tools added since

  mutable std::mutex slot_mutex_;
  std::optional<ActiveRunInfo> slot_;
  // The models of the run in the slot, from its start to its end.
  std::optional<RunModels> running_models_;
  mutable std::mutex busy_mutex_;
  std::function<bool()> busy_;

  mutable std::mutex paused_mutex_;
  std::set<std::string, std::less<>> paused_;

  std::atomic<bool> user_cancelled_{false};
};

// "日报 (final)/A-1" -> "日报__final__A-1": letters and digits of any script and '-' stay, all else is '_'.
std::string export_file_base(std::string_view name);

}  // namespace velkor::wfengine
