#pragma once
// The executor-wide state of the runs going on: each run's cancellation, pause request and secrets, and
// the chat-agent conversations a resumed run continues. Everything is keyed by run, so two runs of one
// workflow never share a flag, and a run's secrets stay registered until that run itself ends. The
// controls that come from outside name a workflow and reach every run of it; a pause asked for while
// the workflow is not running waits for its next run.

#include <condition_variable>
#include <expected>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::workflow {

class RunControl;

// One registered run. Released (unregistered) when the last handle goes, on every path out of a run.
class RunHandle {
 public:
  ~RunHandle();
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;

  const std::string& run_id() const { return run_id_; }
  const std::string& workflow_id() const { return workflow_id_; }
  // Stopped by a cancellation and by the run's time-out: what the run's waits and tool calls watch.
  std::stop_token stop_token() const { return stop_.token(); }
  // Ends the run's waits without marking it cancelled (the time-out).
  void request_stop() const { stop_.request_stop(); }
  bool cancelled() const;
  bool pause_requested() const;
  // Blocks while the run is paused; false when the run was cancelled or stopped meanwhile. The wait
  // ends on resume, cancel or stop, nothing else.
  bool wait_while_paused() const { return wait_while_paused(stop_token()); }
  // The same, with `stop` in place of the run's own stop: a token of a part of the run under a time-out
  // (stopped with the run too) ends the wait at that part's deadline.
  bool wait_while_paused(const std::stop_token& stop) const;
  void set_secrets(std::vector<std::string> secrets);
  // Adds one value to mask (kept once; empty values ignored).
  void add_secret(std::string_view value);
  std::vector<std::string> secrets() const;

 private:
  friend class RunControl;
  RunHandle(RunControl& control, std::string run_id, std::string workflow_id);
  RunControl& control_;
  std::string run_id_;
  std::string workflow_id_;
  StopSource stop_;
};

class RunControl {
 public:
  RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Registers a run; a pause asked for while its workflow had no run applies to it.
  std::shared_ptr<RunHandle> register_run(std::string run_id, std::string workflow_id);

  // Every run of the workflow (none running: its next run pauses at its first check).
  void pause(std::string_view workflow_id);
  // Only the runs going on: false, and nothing kept for a later run, when the workflow has none.
  bool pause_running(std::string_view workflow_id);
  void resume(std::string_view workflow_id);
  // Sets the runs' cancellation, then wakes a paused one so it sees it. Clears a pending pause.
  void cancel(std::string_view workflow_id);
  // One run.
  void pause_run(std::string_view run_id);
  void resume_run(std::string_view run_id);
  void cancel_run(std::string_view run_id);
  // Whether the run is held by a pause (false for a run that is not registered).
  bool run_paused(std::string_view run_id) const;

  // The run's secrets replaced by the mask; a run that has ended masks nothing any more.
  std::string redact(std::string_view run_id, std::string_view text) const;
  std::vector<std::string> active_runs(std::string_view workflow_id) const;
  bool has_pending_pause(std::string_view workflow_id) const;

  // A stop the user asked for (HUD, hot key, window, phone): cancels the workflow's runs and marks each
  // of them, so the agent loop that started one learns that the user ended it. A mark names its run: a
  // later run of the same workflow is never reported as stopped by the user.
  void cancel_by_user(std::string_view workflow_id);
  // Whether the user stopped `run_id`; clears the mark.
  bool take_user_cancelled(std::string_view run_id);

  // Chat-agent conversations of a run, by the chat step's key. `workflow_id` is the workflow the run runs
  // (also for the steps of the workflows it calls): a later run of it that does not resume drops them.
  std::vector<Json> chat_history(std::string_view run_id, std::string_view key) const;
  void set_chat_history(std::string_view run_id, std::string_view workflow_id, std::string key,
                        std::vector<Json> messages);
  // A resuming run continues the conversations of the run it resumes.
  void adopt_chat_histories(std::string_view from_run, std::string_view to_run);
  void drop_chat_histories(std::string_view run_id);
  // Conversations of the workflow's earlier runs that no run is using any more.
  void drop_stale_chat_histories(std::string_view workflow_id);
  std::size_t chat_history_count() const;

 private:
  friend class RunHandle;
  struct RunState {
    std::string workflow_id;
    bool cancelled = false;
    bool paused = false;
    std::vector<std::string> secrets;
    RunHandle* handle = nullptr;
  };
  struct Conversations {
    std::string workflow_id;
    std::map<std::string, std::vector<Json>, std::less<>> by_key;
  };
  void unregister(const std::string& run_id);
  bool pause_locked(std::string_view workflow_id);
  void cancel_locked(RunState& state);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, RunState, std::less<>> runs_;
  std::set<std::string, std::less<>> pending_pauses_;
  std::map<std::string, Conversations, std::less<>> chats_;
  // Marks not yet taken, oldest first; bounded, since a run nobody asks about leaves its mark behind.
  std::vector<std::string> user_cancelled_;
};

// ---- the engine's single active-run slot ---------------------------------------------------------

// Who started a run; its tag is what the gate status shows as the engine's owner.
enum class RunSource { Leader, WorkflowAgent, CustomAgent, Ui, Schedule, Plugin };
// "leader", "workflow", "custom", "ui", "schedule", "plugin".
std::string_view run_source_tag(RunSource source);
inline bool is_agent_source(RunSource s) {
  return s == RunSource::Leader || s == RunSource::WorkflowAgent || s == RunSource::CustomAgent;
}

struct ActiveRunInfo {
  std::string workflow_id;
  std::string run_id;
  std::string source;  // the tag
  std::uint64_t started_at_ms = 0;
  bool operator==(const ActiveRunInfo&) const = default;
};

inline constexpr std::string_view kEngineBusyText = "当前有任务执行中，暂不可用！";

class ActiveRunSlot;

// Holds the slot for one run; empties it when dropped.
class ActiveRunGuard {
 public:
  ActiveRunGuard(ActiveRunGuard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  ActiveRunGuard& operator=(ActiveRunGuard&&) = delete;
  ActiveRunGuard(const ActiveRunGuard&) = delete;
  ~ActiveRunGuard();

 private:
  friend class ActiveRunSlot;
  explicit ActiveRunGuard(ActiveRunSlot& slot) : slot_(&slot) {}
  ActiveRunSlot* slot_;
};

// One workflow run at a time in the engine. A refused run is not queued: callers report the refusal.
class ActiveRunSlot {
 public:
  using BusyProvider = std::function<bool()>;
  explicit ActiveRunSlot(const Clock& clock = system_clock()) : clock_(clock) {}

  // Claims the slot. `run_id` names the run (a debug run's own id); a fresh UUID when empty. Refusals:
  // for the window, schedules and plugins "当前有任务执行中，暂不可用！" (also while the agent is busy);
  // for an agent "工作流正在执行中，请等待完成后重试（当前：{holder's tag}）".
  [[nodiscard]] std::expected<ActiveRunGuard, VelkorError> acquire(std::string workflow_id, RunSource source,
                                                                   std::string run_id = {});
  std::optional<ActiveRunInfo> info() const;
  // Tells whether the agent is busy with a chat run; asked only for window, schedule and plugin runs.
  // It must not call acquire.
  void set_busy_provider(BusyProvider provider);

 private:
  friend class ActiveRunGuard;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<ActiveRunInfo> active_;
  std::mutex busy_mutex_;
  std::shared_ptr<BusyProvider> busy_;
};

}  // namespace velkor::workflow
