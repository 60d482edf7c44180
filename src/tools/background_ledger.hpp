#pragma once
// The ledger of shell processes that outlive the tool call that started them: what runs, where its output
// goes, and how it ends (killed with its whole process tree by the user, a cancelled run, the watchdog or
// the application's exit).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/background_processes.hpp"
#include "tools/kept_children.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::tools {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms(const Clock& clock = system_clock());

// Age at which the watchdog ends any entry, retained or not.
inline constexpr std::uint64_t kBackgroundTaskMaxAgeMs = 3'600'000;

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
  // The execution owner of the run whose call started it (none outside a run): a run that is cancelled
  // ends its own commands, not those another run (a workflow, a plugin's chat) has going.
  std::optional<std::string> owner;

  BackgroundTaskView view(std::uint64_t now) const;
};

enum class KillReason : std::uint8_t { UserRequest = 0, AlreadyExited = 1, Expired = 2, AppExit = 3 };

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
  // `log_dir` is where the output logs of this ledger's tasks go (background_log_dir() of the data
  // directory); empty: the tasks keep no logs.
  explicit BackgroundTaskRegistry(std::unique_ptr<ProcessControl> control = std::make_unique<SystemProcessControl>(),
                                  std::filesystem::path log_dir = {});
  ~BackgroundTaskRegistry();
  BackgroundTaskRegistry(const BackgroundTaskRegistry&) = delete;
  BackgroundTaskRegistry& operator=(const BackgroundTaskRegistry&) = delete;

  // A fresh id, "bg-" and the next number of this ledger; never reused, also across starts: the first
  // comes after the logs its folder holds (bg-1 in an empty one).
  std::string next_task_id();
  const std::filesystem::path& log_dir() const { return log_dir_; }

  // Stores the entry under its id (replacing one with the same id), taking its start time when the
  // registrant left it empty. Fires the change notifier.
  void register_task(BackgroundTask task);
  // Removes and returns the entry; fires the notifier when one was removed. Neither signals nor logs.
  std::optional<BackgroundTask> unregister(std::string_view id);
  std::optional<BackgroundTask> get(std::string_view id) const;
  // Sets retain; false when there is no such entry. Notifies only when the value changed.
  bool set_retain(std::string_view id, bool retain);
  // Takes over the child of entry `id` when its call hands it to the background: once it ends on its
  // own (or is killed) it is reaped, `release(true)` runs and the entry goes (KeptChildren). At the
  // ledger's end `release(false)` runs for the children still going.
  void keep_until_end(std::string id, Child child, KeptChildren::Release release = {});

  // Drops the entries whose process has ended (without notes or notifications) and returns the others,
  // oldest start first, with the number dropped. Processes are probed outside the ledger lock.
  std::pair<std::vector<BackgroundTask>, std::size_t> list_and_prune();
  std::vector<BackgroundTask> list() { return list_and_prune().first; }
  std::size_t prune_dead() { return list_and_prune().second; }
  std::size_t retained_count();

  // The frontend's "end this task": kills the tree, notes UserRequest (or AlreadyExited) in its log.
  // `KillNote::None` for a kill the model asked for itself: both notes tell it the user ended the task
  // from the task panel.
  // `Ending::AskFirst` sends the tree SIGTERM and kills it only when it has not ended after kEndGrace.
  enum class KillNote : std::uint8_t { Panel, None };
  enum class Ending : std::uint8_t { Kill, AskFirst };
  static constexpr std::chrono::milliseconds kEndGrace{3000};
  [[nodiscard]] std::expected<KillOutcome, std::string> kill_one(std::string_view id, KillNote note = KillNote::Panel,
                                                                 Ending ending = Ending::Kill);
  // A cancelled run: kills the entries that are not retained, without kill notes; with an owner, only
  // those its calls started. `retained` counts the whole ledger's.
  KillReport kill_foreground(const std::optional<std::string>& owner = std::nullopt);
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
  std::filesystem::path log_dir_;
  mutable Locked<std::unordered_map<std::string, BackgroundTask>> tasks_;
  std::atomic<std::uint64_t> sequence_{0};
  mutable Locked<std::shared_ptr<const std::function<void()>>> notifier_;
  // Last: it goes first, while the entries it removes are still there.
  std::unique_ptr<KeptChildren> kept_;
};

}  // namespace velkor::tools
