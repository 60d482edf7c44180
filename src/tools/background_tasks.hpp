#pragma once
// The ledger of shell processes that outlive the tool call that started them: what runs, where its output
// goes, and how it ends (killed with its whole process tree by the user, a cancelled run, the one-hour
// watchdog or the application's exit), plus the texts around such a process: its output log, the report
// appended to that log when the ledger ends it, and the notice a cancelled call hands back to the model.
//
// A ledger entry names its process by pid AND start time, and every probe or signal checks both, so a
// pid the kernel has handed to another process is never signalled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/tool_types.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::tools {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms(const Clock& clock = system_clock());

// Age at which the watchdog ends any entry, retained or not.
inline constexpr std::uint64_t kBackgroundTaskMaxAgeMs = 3'600'000;
// How often the watchdog looks.
inline constexpr std::chrono::seconds kWatchdogInterval{60};

// ---- entries ----------------------------------------------------------------------------------------------

// The entry as the frontend sees it.
struct BackgroundTaskView {
  std::string id;
  std::string tool;
  std::string command;
  std::uint32_t pid = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  bool retain = false;
  std::optional<std::string> output_path;

  // {"id","tool","command","pid","started_at_ms","elapsed_ms","retain","output_path"} in this order;
  // output_path null when there is no log.
  Json to_json() const;
};

struct BackgroundTask {
  std::string id;       // "bg-<n>", from BackgroundTaskRegistry::next_task_id
  std::string tool;     // the tool that started the process ("system_shell")
  std::string command;  // already shortened with truncate_command
  std::uint32_t pid = 0;
  std::uint64_t started_at_ms = 0;
  std::optional<std::string> output_path;
  // Declared to stay in the background: a cancelled run spares it and its log is kept.
  bool retain = false;
  // The process's start time (clock ticks after boot). Registrants should take it while they still hold
  // the unreaped child; register_task fills it when left empty. An entry without it is never signalled.
  std::optional<std::uint64_t> start_ticks;

  BackgroundTaskView view(std::uint64_t now) const;
};

enum class KillReason : std::uint8_t { UserRequest = 0, AlreadyExited = 1, Expired = 2, AppExit = 3 };

// ---- processes --------------------------------------------------------------------------------------------

// One process as the ledger knows it.
struct ProcessRef {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
};

// How the ledger touches operating-system processes; tests stand in their own.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // The start time of the process now holding `pid`; nothing when no process holds it.
  virtual std::optional<std::uint64_t> start_ticks(std::uint32_t pid) const = 0;
  // Whether that very process still runs (a zombie has ended; a pid now held by another process has too).
  virtual bool is_alive(const ProcessRef& process) const = 0;
  // Ends the process with everything it started; the failure text says why nothing was done.
  virtual std::expected<void, std::string> kill_tree(const ProcessRef& process) const = 0;
};

// The real processes, read from /proc and signalled through pidfds.
class SystemProcessControl final : public ProcessControl {
 public:
  std::optional<std::uint64_t> start_ticks(std::uint32_t pid) const override;
  bool is_alive(const ProcessRef& process) const override;
  std::expected<void, std::string> kill_tree(const ProcessRef& process) const override;
};

bool is_process_alive(const ProcessRef& process);
// Refuses pid 0 ("非法 pid: 0"), this program, its process group and its ancestors ("拒绝终止宿主自身进程"),
// an entry whose start time is unknown or no longer matches (the process has gone; its pid may be
// another's now) and a process that had already exited with nothing of its tree left. Otherwise it stops
// the process, its descendants and the members of the process group it leads (so none can start more
// while they are gathered), then sends them all SIGKILL.
std::expected<void, std::string> kill_process_tree(const ProcessRef& process);

// ---- the ledger -------------------------------------------------------------------------------------------

struct KillFailure {
  std::string id;
  std::uint32_t pid = 0;
  std::string error;
};

struct KillReport {
  std::vector<BackgroundTask> killed;  // process tree killed, entry removed
  std::vector<KillFailure> failed;     // kill failed while the process runs on; entry kept
  std::size_t already_exited = 0;      // process had gone before the kill; entry removed
  std::size_t retained = 0;            // retained entries still alive afterwards
};

struct KillOutcome {
  BackgroundTask task;
  bool already_exited = false;  // nothing was running any more, so nothing was killed
};

class BackgroundTaskRegistry {
 public:
  explicit BackgroundTaskRegistry(std::unique_ptr<ProcessControl> control = std::make_unique<SystemProcessControl>());
  BackgroundTaskRegistry(const BackgroundTaskRegistry&) = delete;
  BackgroundTaskRegistry& operator=(const BackgroundTaskRegistry&) = delete;

  // A fresh id, "bg-" and the next number of this ledger (the first is bg-1); never reused.
  std::string next_task_id();

  // Stores the entry under its id (replacing one with the same id), taking its start time when the
  // registrant left it empty. Fires the change notifier.
  void register_task(BackgroundTask task);
  // Removes and returns the entry; fires the notifier when one was removed. Neither signals nor logs.
  std::optional<BackgroundTask> unregister(std::string_view id);
  std::optional<BackgroundTask> get(std::string_view id) const;
  // Sets retain; false when there is no such entry. Notifies only when the value changed.
  bool set_retain(std::string_view id, bool retain);

  // Drops the entries whose process has ended (without notes or notifications) and returns the others,
  // oldest start first, with the number dropped. Processes are probed outside the ledger lock.
  std::pair<std::vector<BackgroundTask>, std::size_t> list_and_prune();
  std::vector<BackgroundTask> list() { return list_and_prune().first; }
  std::size_t prune_dead() { return list_and_prune().second; }
  std::size_t retained_count();

  // The frontend's "end this task": kills the tree, notes UserRequest (or AlreadyExited) in its log.
  std::expected<KillOutcome, std::string> kill_one(std::string_view id);
  // A cancelled run: kills every entry that is not retained, without kill notes.
  KillReport kill_foreground();
  // Application exit: kills every entry, retained ones too, with the AppExit note.
  std::vector<BackgroundTask> kill_all();
  // Kills the entries at least kBackgroundTaskMaxAgeMs old at `now`, retained ones too (Expired note).
  std::vector<BackgroundTask> kill_expired(std::uint64_t now);

  // Installs the callback fired after every change (with the ledger lock released); only the first call
  // takes effect. Answers whether this call installed it.
  bool set_change_notifier(std::function<void()> notifier);

  const ProcessControl& process_control() const { return *control_; }

 private:
  std::vector<BackgroundTask> kill_targets(std::vector<BackgroundTask> targets, KillReason reason);
  void notify() const;

  std::unique_ptr<ProcessControl> control_;
  mutable Locked<std::unordered_map<std::string, BackgroundTask>> tasks_;
  std::atomic<std::uint64_t> sequence_{0};
  mutable Locked<std::shared_ptr<const std::function<void()>>> notifier_;
};

// ---- the watchdog -----------------------------------------------------------------------------------------

// Every kWatchdogInterval it kills the expired entries and drops the ended ones. Owns its thread
// ("bg-task-watchdog"); stop() wakes it and joins. A pass that throws is logged; the thread goes on.
class BackgroundTaskWatchdog {
 public:
  BackgroundTaskWatchdog(BackgroundTaskRegistry& ledger, const Clock& clock);
  ~BackgroundTaskWatchdog();
  BackgroundTaskWatchdog(const BackgroundTaskWatchdog&) = delete;
  BackgroundTaskWatchdog& operator=(const BackgroundTaskWatchdog&) = delete;

  // Starts the thread; a second start while it runs does nothing. Fails when no thread can be started
  // (listing still drops ended entries then).
  Status start();
  void stop();
  bool running() const { return thread_.joinable(); }

  // One pass, as the thread runs it after each wait.
  void run_pass();

 private:
  void run();

  BackgroundTaskRegistry& ledger_;
  const Clock& clock_;
  CancelFlag stop_;
  std::thread thread_;
};

// ---- logs and notices -------------------------------------------------------------------------------------

// "background_tasks" in the data directory.
std::filesystem::path background_log_dir();
// A new, empty log "<task id>.log" (an old one is emptied), readable by the owner only; nothing when the
// folder or file cannot be made or the id cannot be a file name.
std::optional<std::filesystem::path> open_log_file(std::string_view task_id);
// Deletes the task's log unless the task is retained.
void discard_log(const BackgroundTask& task);
// Appends the kill report block for `reason` to the task's log; never creates the file.
void append_kill_note(const BackgroundTask& task, KillReason reason);
// The kill note text for a reason and pid.
std::string kill_note_text(KillReason reason, std::uint32_t pid);

// At most 160 characters, else the first 160 and "…".
std::string truncate_command(std::string_view command);

struct CancellationNotice {
  bool terminated = false;  // nothing of the command runs any more
  std::optional<std::uint32_t> pid;
  std::optional<std::string> output_path;  // only retained notices carry one
  std::string message;

  static CancellationNotice no_process(std::string_view command);
  static CancellationNotice terminated_notice(std::string_view command, std::optional<std::uint32_t> pid);
  static CancellationNotice retained(std::string_view command, std::optional<std::uint32_t> pid,
                                     std::optional<std::string> output_path);

  // {"terminated","pid","output_path","message"}, absent values null.
  Json to_json() const;
};

// "__CANCELLED__ " + compact JSON + "\n" + message.
std::string encode_cancellation(const CancellationNotice& notice);
// The failed result of a cancelled call: the partial output when it has any non-blank character.
ToolResult cancelled_result(std::string_view partial_output, const CancellationNotice& notice);

// ---- frontend commands ------------------------------------------------------------------------------------

// list_background_tasks and count_retained_background_tasks over `ledger` (ToolServices::ledger in the
// application).
void register_background_task_commands(CommandRegistry& registry, BackgroundTaskRegistry& ledger);

}  // namespace velkor::tools
