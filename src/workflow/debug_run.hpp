#pragma once
// Step-by-step debug runs: the editor's request, its preparation into a session (a debug copy of the
// workflow with the editor's steps, a frozen store of every workflow it calls, the first trace files), the
// session the step dispatcher consults (step budget, cancellation, the target step), the table of running
// sessions with their pause, resume and cancel, and the run itself.
//
// Control never touches the engine's lock: the table has its own short lock, and pausing, resuming and
// cancelling go straight to the executor's run control, so a paused debug run can always be resumed or
// cancelled whatever holds or waits for the engine.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "workflow/executor.hpp"
#include "workflow/step_seams.hpp"
#include "workflow/store.hpp"
#include "workflow/trace.hpp"
#include "workflow/types.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::workflow {

inline constexpr std::uint64_t kDebugStepBudget = 10000;
// Every debug run is limited to this, or to the workflow's own shorter limit.
inline constexpr std::uint64_t kDebugTimeoutSecs = 300;

enum class DebugMode { Node, Through };

struct DebugRequest {
  std::string workflow_id;
  std::vector<Step> steps;
  std::optional<std::vector<InputSpec>> inputs;  // replaces the stored declarations when given
  std::string selected_step_id;
  DebugMode mode = DebugMode::Node;
  std::map<std::string, Json> variables;
  std::map<std::string, Json> runtime_inputs;
  bool use_retry_policy = false;
  std::optional<Json> source;
};

// From the request's object form (keys not listed are skipped) or its array of nine values.
[[nodiscard]] std::expected<DebugRequest, std::string> read_debug_request(const Json& value);

// The first step with `id` in a depth-first, pre-order walk (sequences, loop bodies, both branches, wait's
// automatic steps; call targets are not entered).
const Step* find_step(const std::vector<Step>& steps, std::string_view id);

class DebugSession final : public DebugHooks {
 public:
  DebugSession(std::string run_id, std::string workflow_id, std::unique_ptr<WorkflowStore> store,
               std::string target_step_id, std::shared_ptr<TraceRecorder> recorder,
               std::map<std::string, Json> variables, std::map<std::string, Json> runtime_inputs, bool through,
               bool use_retry_policy);

  // ---- DebugHooks ----
  const std::string& run_id() const override { return run_id_; }
  const std::string& workflow_id() const override { return workflow_id_; }
  const std::string& step_id() const override { return target_step_id_; }
  bool stops_after_step() const override { return through_; }
  bool use_retry_policy() const override { return use_retry_policy_; }
  bool take_target() override { return !reached_.exchange(true); }
  bool target_reached() const override { return reached_.load(); }
  bool cancelled() const override { return cancel_.load(); }
  // "debug_cancelled" once cancelled (not counted); else counts one check: the 10001st fails.
  [[nodiscard]] Status check_budget() override;
  StepTrace* trace() override { return recorder_.get(); }

  // Sets the flag and wakes whoever waits for it.
  void request_cancel();
  // Until cancelled or `bound` passed; whether it was cancelled.
  bool wait_cancelled(std::chrono::milliseconds bound) const;
  std::uint64_t steps_taken() const { return steps_taken_.load(); }

  WorkflowStore& store() const { return *store_; }
  const std::shared_ptr<TraceRecorder>& recorder() const { return recorder_; }
  const std::map<std::string, Json>& variables() const { return variables_; }
  const std::map<std::string, Json>& runtime_inputs() const { return runtime_inputs_; }

 private:
  const std::string run_id_;
  const std::string workflow_id_;
  const std::unique_ptr<WorkflowStore> store_;
  const std::string target_step_id_;
  const std::shared_ptr<TraceRecorder> recorder_;
  const std::map<std::string, Json> variables_;
  const std::map<std::string, Json> runtime_inputs_;
  const bool through_;
  const bool use_retry_policy_;
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> steps_taken_{0};
  std::atomic<bool> reached_{false};
  mutable std::mutex cancel_mutex_;
  mutable std::condition_variable cancel_cv_;
};

// The sessions of the debug runs going on, by run id.
class DebugSessions {
 public:
  void insert(std::shared_ptr<DebugSession> session);
  std::shared_ptr<DebugSession> find(std::string_view run_id) const;
  void remove(std::string_view run_id);
  std::size_t size() const;
  // Whether a debug run of the workflow goes on.
  bool has_workflow(std::string_view workflow_id) const;
  // Sets the cancel flag of every debug run of the workflow (and wakes what waits for it); the run's
  // executor side is the caller's to cancel. How many were flagged.
  std::size_t cancel_workflow(std::string_view workflow_id) const;

  // "pause", "resume" or "cancel" for the run `run_id` of `workflow_id`: "debug_session_not_active" when
  // no such run goes on (or it is another workflow's), "invalid_debug_control" for another action. Never
  // waits for the run.
  [[nodiscard]] std::expected<void, std::string> control(std::string_view workflow_id, std::string_view run_id,
                                                         std::string_view action, RunControl& runs) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DebugSession>, std::less<>> sessions_;
};

struct DebugPrepareOptions {
  const Clock* clock = nullptr;
  // The static check with the engine's tools, when it has a registry.
  std::optional<std::vector<ToolDefinition>> tool_definitions;
  // The model configuration the check reads (null: none).
  std::shared_ptr<const config::ConfigSource> config;
  // Where chat steps read their knowledge entries (empty: the check looks them up as written).
  std::filesystem::path knowledge_root;
};

// Turns a request into a registered session: the debug copy (the request's steps and inputs, no run
// history, at most kDebugTimeoutSecs; in node mode the selected step alone), the frozen store of the
// workflows it calls, the checks, the run folder with definition.json, index.json, workflows.json and
// provenance.json. Fails with "workflow_not_found", "debug_step_not_found", the input or check errors, or
// a storage error; nothing is registered then.
[[nodiscard]] std::expected<std::shared_ptr<DebugSession>, std::string> prepare_debug(
    const DebugRequest& request, const WorkflowStore& live, DebugSessions& sessions,
    const DebugPrepareOptions& options = {});

// Runs a prepared session on the calling thread: the debug copy from the frozen store, its trace
// concluded ("cancelled" when cancelled), the session removed from the table at the end. A through-mode
// run that succeeded without passing its target fails with "debug_target_not_reached: ...".
// `execute` is the engine's run routine (Executor::execute_v2 in the plain case).
using DebugExecute = std::function<Result<std::string>(RunRequest)>;
Result<std::string> run_debug(const std::shared_ptr<DebugSession>& session, DebugSessions& sessions,
                              const DebugExecute& execute, RunRequest base);

}  // namespace velkor::workflow
