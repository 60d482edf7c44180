#pragma once
// The executor runs stored workflows: one call of execute_v2 loads a workflow, checks it and its inputs,
// registers the run, decides whether it resumes an interrupted run, runs the steps as one root sequence
// under the run's time-out, and records the outcome (run history, events, heads-up display, result).
//
// Steps are executed by a StepRunner (the step dispatcher), which receives the run's RunContext: the
// run's variables, its completed-step set, its live record, the event bus, the tool runner and the run
// controls (cancel and pause checks, masking). A run blocks the thread that calls execute_v2.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/caller_secrets.hpp"
#include "workflow/events.hpp"
#include "workflow/report.hpp"
#include "workflow/run_control.hpp"
#include "workflow/run_records.hpp"
#include "workflow/step_seams.hpp"
#include "workflow/tool_runner.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

class WorkflowStore;

// The heads-up display text of a run: {"type":"hud_update","text":...,"phase":...,"step_kind":...}.
using HudSink = std::function<void(const Json& update)>;
Json hud_update(std::string text, std::string_view phase, std::optional<std::string_view> step_kind = std::nullopt);

inline constexpr std::string_view kCancelledText = "工作流已被取消";
inline constexpr std::string_view kPausedReason = "用户暂停";

// The kind a step is announced with in events and on the HUD: sleep and custom steps count as "tool",
// a chat step as "chat_agent".
std::string_view step_kind(const Action& action);

class RunContext;

// The seam the step dispatcher implements.
class StepRunner {
 public:
  virtual ~StepRunner() = default;
  // Runs `step`, which stands at `path` at nesting `depth`, within the run; its output or its error.
  // Must return soon after run.stop_token() is requested; after a time-out, what it still records or
  // publishes is discarded.
  virtual Result<std::string> run_step(RunContext& run, const Step& step, const StepPath& path,
                                       std::uint32_t depth) = 0;
};

// What one run lends to its steps. Used by the run's own thread only, except the stop token.
class RunContext {
 public:
  const std::string& workflow_id() const { return workflow_id_; }
  const std::string& run_id() const { return handle_->run_id(); }
  WorkflowStore& store() const { return store_; }
  const ToolRunner& tools() const { return tools_; }
  const HudSink& hud() const { return step_hud_ ? hud_ : no_hud_; }
  const std::vector<ToolDefinition>* tool_definitions() const { return tool_definitions_; }
  std::map<std::string, Json>& variables() { return variables_; }
  const std::set<std::string>& sensitive_names() const { return sensitive_; }
  // The innermost time-out scope's token, else the run's: stopped by cancellation and by a time-out.
  std::stop_token stop_token() const;
  RunControl& control() const { return control_; }
  const Clock& clock() const { return clock_; }
  // The run's trace and debug session; null when the run has none.
  StepTrace* trace() const { return trace_.get(); }
  DebugHooks* debug() const { return debug_.get(); }

  // Whether an interrupted run that this one resumes completed the execution at `path`.
  bool is_completed(const StepPath& path) const { return completed_.contains(path.text()); }

  // The cancelled error once the run is cancelled; in a debug run first the debug session's budget.
  [[nodiscard]] Status check_cancel() const;
  // When a pause is asked for: stores the variables in the newest run record, publishes the pause, waits
  // for resume or cancel, then announces `step` again. The cancelled error when cancelled meanwhile.
  // `variables` are those the step sees (a container's copy); the run's own when not given.
  [[nodiscard]] Status check_pause(const Step& step, std::uint32_t depth);
  [[nodiscard]] Status check_pause(const Step& step, std::uint32_t depth, const Json& variables);

  // The run's stored record while it stands paused: "Paused", with the steps done so far and `variables`
  // (sensitive ones left out) as the snapshot a resumed run restores. checkpoint() puts the live record,
  // "Running", back once the pause ends.
  void store_pause(const Json& variables);

  // This run paused as a pause request does (a wait step's prompt, a debug stop).
  void pause_self() { control_.pause_run(run_id()); }
  bool pause_requested() const { return handle_->pause_requested(); }
  // Blocks while paused; false when the run was cancelled or stopped meanwhile, or when the time-out
  // around the waiting step passed.
  bool wait_while_paused() const { return handle_->wait_while_paused(stop_token()); }
  bool cancelled() const { return handle_->cancelled(); }

  // The run's secrets (and the trace's) masked; call it on every text that leaves the run. A traced run
  // shows the trace's mark, so its texts read as its trace files do.
  std::string redact(std::string_view text) const;
  // A value the run learned that must be masked from now on (an environment value, a called workflow's
  // sensitive input), in its texts and in its trace files alike.
  void add_secret(std::string_view value);

  // Set by the dispatcher around a step body that reads its scope from the run (chat and MCP steps):
  // the variables the step sees, the workflow its step belongs to (a called workflow's inside a call) and
  // whether it may report to the heads-up display (a called workflow's steps do not: hud() is then empty).
  Json& step_variables() { return step_variables_ != nullptr ? *step_variables_ : run_variables_json_; }
  const std::string& step_workflow_id() const { return step_workflow_id_ != nullptr ? *step_workflow_id_ : workflow_id_; }
  void set_step_scope(Json* variables, const std::string* workflow_id, bool hud = true) {
    step_variables_ = variables;
    step_workflow_id_ = workflow_id;
    step_hud_ = hud;
  }

  // A time-out around part of a run: while it lives, stop_token() is a child of the enclosing token that
  // `expire` stops. Scopes nest and end in reverse order, on the run's own thread.
  class StopScope {
   public:
    explicit StopScope(RunContext& run);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    void expire() const { source_.request_stop(); }
    bool expired() const { return source_.stop_requested(); }

   private:
    RunContext& run_;
    StopSource source_;
  };
  // The run's journal: refused (false) once the run has been abandoned at its time-out.
  bool publish(WorkflowEvent e);
  bool append_step_record(StepRunRecord record);
  // Turns the newest record of the execution at `path` into Skipped.
  bool mark_skipped(const StepPath& path, Timestamp at);
  RunRecord record() const;
  // Writes the live record into the stored workflow's history (nothing when it is gone).
  void checkpoint();
  Timestamp now() const;

 private:
  friend class Executor;
  RunContext(std::string workflow_id, WorkflowStore& store, EventBus& events, ToolRunner tools, HudSink hud,
             const std::vector<ToolDefinition>* tool_definitions, RunControl& control,
             std::shared_ptr<RunHandle> handle, const Clock& clock)
      : workflow_id_(std::move(workflow_id)), store_(store), events_(events), tools_(std::move(tools)),
        hud_(std::move(hud)), tool_definitions_(tool_definitions), control_(control), handle_(std::move(handle)),
        clock_(clock) {}
  // Ends the journal: later writes are dropped. False when the run had finished first.
  bool abandon();
  // Closes the journal for the steps; false when the run was abandoned first.
  bool finish();

  std::string workflow_id_;
  WorkflowStore& store_;
  EventBus& events_;
  ToolRunner tools_;
  HudSink hud_;
  const std::vector<ToolDefinition>* tool_definitions_;
  RunControl& control_;
  std::shared_ptr<RunHandle> handle_;
  const Clock& clock_;
  std::shared_ptr<StepTrace> trace_;
  std::shared_ptr<DebugHooks> debug_;
  std::map<std::string, Json> variables_;
  std::set<std::string> completed_;
  std::set<std::string> sensitive_;
  std::vector<StopSource> stop_scopes_;
  Json* step_variables_ = nullptr;
  const std::string* step_workflow_id_ = nullptr;
  bool step_hud_ = true;
  const HudSink no_hud_;
  Json run_variables_json_ = Json::object();

  mutable std::mutex journal_mutex_;
  RunRecord record_;
  enum class Journal { Open, Finished, Abandoned } journal_ = Journal::Open;
};

struct ExecutorOptions {
  const Clock* clock = nullptr;  // the system clock when null
  // The static check; by default Compiler::validate_workflow_with_tools.
  std::function<ValidationReport(const Workflow&, const std::vector<ToolDefinition>&)> validate;
};

struct RunRequest {
  std::string workflow_id;
  WorkflowStore* store = nullptr;
  EventBus* events = nullptr;
  ToolRunner tools;
  HudSink hud;                                                  // optional
  std::optional<std::vector<ToolDefinition>> tool_definitions;  // checked against when given
  Json inputs;                                                  // an object of values by name, or null
  CallerSecrets secrets;                                        // what the caller holds secret in `inputs`
  bool fresh = false;                                           // never resume an interrupted run
  std::string run_id;  // the run's id (a debug run's own); a fresh UUID when empty
  std::shared_ptr<StepTrace> trace;                             // optional
  std::shared_ptr<DebugHooks> debug;                            // optional
};

class Executor {
 public:
  Executor(StepRunner& steps, ExecutorOptions options = {});
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the workflow to its end. "工作流完成，共 N 步" on success; the failure object (agent error) when
  // the root step failed, was cancelled or timed out; other agent errors when it could not start.
  [[nodiscard]] Result<std::string> execute_v2(RunRequest request);

  // Outside controls by workflow id (every run of the workflow) or by run id.
  void pause(std::string_view workflow_id) { control_.pause(workflow_id); }
  bool pause_running(std::string_view workflow_id) { return control_.pause_running(workflow_id); }
  void resume(std::string_view workflow_id) { control_.resume(workflow_id); }
  void cancel(std::string_view workflow_id) { control_.cancel(workflow_id); }
  // A stop the user asked for: cancels and marks the workflow's runs (RunControl::cancel_by_user).
  void cancel_by_user(std::string_view workflow_id) { control_.cancel_by_user(workflow_id); }
  // Whether the user stopped the run `run_id` (RunRequest::run_id); clears the mark.
  bool take_user_cancelled(std::string_view run_id) { return control_.take_user_cancelled(run_id); }
  RunControl& control() { return control_; }

  // The workflow that owns the heads-up display, if any.
  std::optional<std::string> hud_active_id() const;

 private:
  const Clock& clock() const;
  std::optional<Json> read_params(const WorkflowStore& store, const std::string& workflow_id) const;

  StepRunner& steps_;
  ExecutorOptions options_;
  RunControl control_;
  mutable std::mutex hud_mutex_;
  std::optional<std::string> hud_active_;
};

}  // namespace velkor::workflow
