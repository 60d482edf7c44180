#pragma once
// The roads by which a stored workflow is run: from the window (wf_run: checks, binding, execution lease,
// then the run on a thread of its own), from a fired schedule (the scheduled-run callback, which keeps the
// schedule history), and the tool runner those runs hand to their steps.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/automation_gate.hpp"
#include "core/signals.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/executor.hpp"
#include "workflow/types.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::wfengine {

// Every tool of a step through the registry, under the run's stop token and, when given, the run's
// execution owner: the output text, or the failure text. With `rules`, a call they would put to the user or
// block is refused instead, since nobody can answer.
workflow::ToolRunner registry_tool_runner(std::shared_ptr<const tools::ToolRegistry> registry,
                                          std::optional<std::string> execution_owner,
                                          std::shared_ptr<const agent::SecurityGuard> rules = nullptr);

// The threads of the runs started from the window. Each run ends on its own (success, failure, cancel);
// stop() cancels the one still going and waits for every thread.
class RunTasks {
 public:
  RunTasks() = default;
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;
  ~RunTasks() { join_all(); }

  void start(std::function<void()> task);
  // Cancels the engine's active run, then joins every run thread.
  void stop(WorkflowEngine& engine);
  void join_all();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

// What the window's run road needs besides the engine.
struct WindowRunDeps {
  std::shared_ptr<WorkflowEngine> engine;
  SharedSignals signals;
  std::shared_ptr<AutomationGate> gate;
  std::shared_ptr<const tools::ToolRegistry> app_tools;
  std::shared_ptr<RunTasks> tasks;
  // Binds the engine to the workflow model and the application's tools before a run; optional.
  std::function<void(WorkflowEngine&)> bind;
};

// wf_run: "started" once the run is under way on its own thread, or why it was refused.
std::expected<std::string, std::string> start_window_run(const WindowRunDeps& deps, const std::string& id,
                                                         const std::optional<Json>& inputs, bool fresh);

// The engine's tools become a copy of the application's; the client factory reads the configuration
// files; the model client is the configured main model when one can be built. Failures are logged and
// leave the earlier client in place.
void inject_workflow_runtime(WorkflowEngine& engine, const tools::ToolRegistry& app_tools);

inline constexpr std::chrono::seconds kPluginRunLimit{300};
inline constexpr std::chrono::milliseconds kPluginRunSettle{10'000};

// What a plugin app's workflow run ends with: the run's own result, or the time limit.
struct PluginRunOutcome {
  std::optional<Result<std::string>> result;  // none: the limit passed first
  std::chrono::seconds limit{0};
};

// The body of a plugin app's run of a stored workflow: the run under the lease's owner (the caller took
// the lease and moves it in), bounded by `limit`. At the limit the run is cancelled and waited for, so
// the active-run slot and the lease are free again when this returns; nothing is exported for it. A tool
// handler of the run that was given up is waited for up to `settle` more before the lease goes back.
PluginRunOutcome run_plugin_workflow(WorkflowEngine& engine, std::pair<AutomationLease, std::string> lease,
                                     const std::string& id, std::optional<Json> inputs,
                                     std::optional<std::vector<ToolDefinition>> schemas,
                                     std::shared_ptr<const tools::ToolRegistry> tools,
                                     std::chrono::seconds limit = kPluginRunLimit,
                                     std::chrono::milliseconds settle = kPluginRunSettle);
// "工作流 {id} 执行超时（{limit}s 硬超时）"
std::string plugin_timeout_text(const std::string& id, std::chrono::seconds limit);

// The engine's entry for a schedule's firing. The schedule service has taken the execution lease, checked
// the workflow and its inputs, and keeps the schedule history; this runs the workflow unattended with the
// application's tools, under the firing's lease owner, and answers the run's result.
ScheduledRunFn schedule_run_entry(std::shared_ptr<WorkflowEngine> engine,
                                  std::shared_ptr<const tools::ToolRegistry> app_tools);

}  // namespace velkor::wfengine
