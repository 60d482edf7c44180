// The ledger of background processes: entries, their listing and pruning, and the kills.

#include "tools/background_ledger.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tools/background_logs.hpp"
#include "tools/background_task_fields.hpp"
#include "utils/log.hpp"

namespace velkor::tools {

std::uint64_t now_ms(const Clock& clock) {
  const std::int64_t ms = now_unix_ms(clock);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}


namespace {

// A start later than `now`, as after the clock was set back, gives 0; plain unsigned subtraction
// would wrap to a huge age and make kill_expired end a fresh task.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t started_at) { return now > started_at ? now - started_at : 0; }

// The highest number n of a "bg-<n>.log" in `dir` (0: none). The logs of tasks handed to the background
// outlive the program, and the model may still be reading one: the numbers of this start come after them.
std::uint64_t last_logged_task(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  std::uint64_t last = 0;
  std::error_code ec;
  // A folder that is missing or cannot be read sets `ec` and ends the scan with the highest number
  // found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("bg-") || !name.ends_with(".log")) continue;
    // Drops the 3 characters of "bg-" and the 4 of ".log": "bg-12.log" has 9, so 2 are left, "12".
    // The two tests above guarantee at least 7 characters, so the subtraction cannot wrap.
    const std::string_view digits = std::string_view(name).substr(3, name.size() - 7);
    std::uint64_t n = 0;
    const auto [end_of_number, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must fill the whole middle part and fit 64 bits: "bg-12x.log" does not count.
    if (error == std::errc() && end_of_number == digits.data() + digits.size() && !digits.empty()) last = std::max(last, n);
  }
  return last;
}

}  // namespace

// ---- entries ----------------------------------------------------------------------------------------------

Json BackgroundTaskView::to_json() const { return records::write_record<background_task_fields::kViewRec>(*this); }

BackgroundTaskView BackgroundTask::view(std::uint64_t now) const {
  return BackgroundTaskView{id, tool, command, pid, started_at_ms, age_ms(now, started_at_ms), retain, output_path};
}

namespace {

// The start time goes with the pid because the kernel hands pids out again; the pair still names
// the process that was registered.
ProcessRef ref_of(const BackgroundTask& task) { return ProcessRef{task.pid, task.start_ticks}; }

// Same entry, not a later one registered under the same id.
bool same_process(const BackgroundTask& a, const BackgroundTask& b) {
  return a.pid == b.pid && a.start_ticks == b.start_ticks && a.started_at_ms == b.started_at_ms;
}


}  // namespace

// ---- the ledger -------------------------------------------------------------------------------------------

BackgroundTaskRegistry::BackgroundTaskRegistry(std::unique_ptr<ProcessControl> control, std::filesystem::path log_dir)
    : control_(control ? std::move(control) : std::make_unique<SystemProcessControl>()),
      log_dir_(std::move(log_dir)),
      sequence_(last_logged_task(log_dir_)),
      kept_(std::make_unique<KeptChildren>([this](const std::string& id) { unregister(id); })) {}

BackgroundTaskRegistry::~BackgroundTaskRegistry() { kept_.reset(); }

std::string BackgroundTaskRegistry::next_task_id() {
  // fetch_add returns the value before the addition, hence the + 1: with bg-7.log as the highest
  // log the counter starts at 7 and the first id is bg-8. Relaxed order is enough, since only the
  // number itself has to be unique.
  return fmt::format("bg-{}", sequence_.fetch_add(1, std::memory_order_relaxed) + 1);
}

void BackgroundTaskRegistry::notify() const {
  std::shared_ptr<const std::function<void()>> callback;
  {
    auto slot = notifier_.lock();
    // Only the pointer is copied under the lock. The callback runs after it is released, so it may
    // call back into the ledger, and the copy keeps the function alive meanwhile.
    callback = *slot;
  }
  if (callback && *callback) (*callback)();
}

bool BackgroundTaskRegistry::set_change_notifier(std::function<void()> notifier) {
  auto slot = notifier_.lock();
  // The slot counts as taken once it holds a pointer, even one to an empty function, which notify
  // then skips.
  if (*slot) return false;
  *slot = std::make_shared<const std::function<void()>>(std::move(notifier));
  return true;
}

void BackgroundTaskRegistry::register_task(BackgroundTask task) {
  // Asked before the lock is taken, so reading the process's data holds up no other caller. If the
  // process is already gone the field stays empty; SystemProcessControl then reports the entry as
  // not alive and the next listing drops it.
  if (!task.start_ticks) task.start_ticks = control_->start_ticks(task.pid);
  {
    auto tasks = tasks_.lock();
    (*tasks)[task.id] = std::move(task);
  }
  notify();
}

std::optional<BackgroundTask> BackgroundTaskRegistry::unregister(std::string_view id) {
  std::optional<BackgroundTask> removed;
  {
    auto tasks = tasks_.lock();
    const auto it = tasks->find(std::string(id));
    if (it != tasks->end()) {
      removed = std::move(it->second);
      tasks->erase(it);
    }
  }
  // Outside the lock scope, and only for a real removal: when a kill and the end of a kept child
  // both remove the same entry, the second finds nothing and stays silent.
  if (removed) notify();
  return removed;
}

std::optional<BackgroundTask> BackgroundTaskRegistry::get(std::string_view id) const {
  auto tasks = tasks_.lock();
  const auto it = tasks->find(std::string(id));
  if (it == tasks->end()) return std::nullopt;
  // A copy, so callers can work on it without the lock; the entry itself may change or go in the
  // meantime.
  return it->second;
}

bool BackgroundTaskRegistry::set_retain(std::string_view id, bool retain) {
  bool changed = false;
  {
    auto tasks = tasks_.lock();
    const auto it = tasks->find(std::string(id));
    if (it == tasks->end()) return false;
    changed = it->second.retain != retain;
    it->second.retain = retain;
  }
  if (changed) notify();
  return true;
}

void BackgroundTaskRegistry::keep_until_end(std::string id, Child child, KeptChildren::Release release) {
  kept_->keep(std::move(id), std::move(child), std::move(release));
}

std::pair<std::vector<BackgroundTask>, std::size_t> BackgroundTaskRegistry::list_and_prune() {
  // Works in three steps: copy the entries under the lock, probe the copies without it, then lock
  // again to erase the dead ones.
  std::vector<BackgroundTask> snapshot;
  {
    auto tasks = tasks_.lock();
    snapshot.reserve(tasks->size());
    for (const auto& [id, task] : *tasks) snapshot.push_back(task);
  }
  // Probing reads /proc once per entry; done without the lock so registrants and kills never wait on it.
  std::vector<BackgroundTask> dead;
  for (const BackgroundTask& task : snapshot) {
    if (!control_->is_alive(ref_of(task))) dead.push_back(task);
  }
  std::size_t removed = 0;
  std::vector<BackgroundTask> remaining;
  {
    auto tasks = tasks_.lock();
    for (const BackgroundTask& task : dead) {
      const auto it = tasks->find(task.id);
      // While the lock was free the id may have been removed or registered again for another
      // process; only the entry that was probed is erased and counted.
      if (it != tasks->end() && same_process(it->second, task)) {
        tasks->erase(it);
        ++removed;
      }
    }
    remaining.reserve(tasks->size());
    // Read from the map again rather than from the snapshot, so entries registered during the
    // probing are included, though not probed.
    for (const auto& [id, task] : *tasks) remaining.push_back(task);
  }
  std::stable_sort(remaining.begin(), remaining.end(), [](const BackgroundTask& a, const BackgroundTask& b) {
    return a.started_at_ms < b.started_at_ms;
  });
  return {std::move(remaining), removed};
}

std::size_t BackgroundTaskRegistry::retained_count() {
  // Listing prunes as well, so dead entries leave the ledger here and only live retained ones are
  // counted.
  const auto tasks = list();
  return static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [](const auto& t) { return t.retain; }));
}

std::expected<KillOutcome, std::string> BackgroundTaskRegistry::kill_one(std::string_view id, KillNote note, Ending ending) {
  // Works on a copy and holds no lock during the kill, which with AskFirst can wait for the whole
  // grace of 3 seconds.
  auto task = get(id);
  if (!task) return std::unexpected(fmt::format("后台任务 {} 不存在或已结束", id));
  const ProcessRef process = ref_of(*task);
  // A failed kill has two meanings, told apart by is_alive: the process still runs, so the entry
  // stays and the caller gets the error, or it was already gone, which counts as success with
  // already_exited set.
  if (auto killed = ending == Ending::AskFirst ? control_->end_tree(process, kEndGrace) : control_->kill_tree(process); killed) {
    if (note == KillNote::Panel) append_kill_note(*task, KillReason::UserRequest);
    unregister(task->id);
    return KillOutcome{std::move(*task), false};
  } else if (control_->is_alive(ref_of(*task))) {
    return std::unexpected(fmt::format("结束后台任务 {}（PID {}）失败: {}", task->id, task->pid, killed.error()));
  }
  if (note == KillNote::Panel) append_kill_note(*task, KillReason::AlreadyExited);
  unregister(task->id);
  return KillOutcome{std::move(*task), true};
}

KillReport BackgroundTaskRegistry::kill_foreground(const std::optional<std::string>& owner) {
  std::vector<BackgroundTask> targets;
  {
    auto tasks = tasks_.lock();
    for (const auto& [id, task] : *tasks) {
      // Without an owner every entry that is not retained matches. With one, entries that have no
      // owner are spared too, since an empty optional never equals a filled one.
      if (!task.retain && (!owner || task.owner == owner)) targets.push_back(task);
    }
  }
  KillReport report;
  for (BackgroundTask& task : targets) {
    if (auto killed = control_->kill_tree(ref_of(task)); killed) {
      // Unregistering comes before the move, which may leave task.id empty.
      unregister(task.id);
      report.killed.push_back(std::move(task));
    } else if (control_->is_alive(ref_of(task))) {
      report.failed.push_back(KillFailure{task.id, task.pid, killed.error()});
    } else {
      unregister(task.id);
      ++report.already_exited;
    }
  }
  // Counted last, over all owners; its listing also prunes entries whose process ended in the
  // meantime.
  report.retained = retained_count();
  return report;
}

std::vector<BackgroundTask> BackgroundTaskRegistry::kill_targets(std::vector<BackgroundTask> targets,
                                                                  KillReason reason) {
  // Holds the tasks that no longer run, including those that had exited before the kill; these get
  // the AlreadyExited note whatever `reason` says.
  std::vector<BackgroundTask> ended;
  for (BackgroundTask& task : targets) {
    if (auto killed = control_->kill_tree(ref_of(task)); killed) {
      append_kill_note(task, reason);
    } else if (control_->is_alive(ref_of(task))) {
      VLOG_ERROR("[BG] 终止失败 {} (PID {}): {}", task.id, task.pid, killed.error());
      // The entry stays in the ledger and out of the result, so a later kill_expired or kill_all
      // tries it again.
      continue;
    } else {
      append_kill_note(task, KillReason::AlreadyExited);
    }
    unregister(task.id);
    ended.push_back(std::move(task));
  }
  return ended;
}

std::vector<BackgroundTask> BackgroundTaskRegistry::kill_all() {
  // Copied first because kill_targets calls unregister, which takes the same lock and erases from
  // the map.
  std::vector<BackgroundTask> targets;
  {
    auto tasks = tasks_.lock();
    for (const auto& [id, task] : *tasks) targets.push_back(task);
  }
  return kill_targets(std::move(targets), KillReason::AppExit);
}

std::vector<BackgroundTask> BackgroundTaskRegistry::kill_expired(std::uint64_t now) {
  std::vector<BackgroundTask> targets;
  {
    auto tasks = tasks_.lock();
    for (const auto& [id, task] : *tasks) {
      // The limit itself counts as expired: a task started at 1,000 is taken from `now` =
      // 3,601,000 on, not at 3,600,999.
      if (age_ms(now, task.started_at_ms) >= kBackgroundTaskMaxAgeMs) targets.push_back(task);
    }
  }
  return kill_targets(std::move(targets), KillReason::Expired);
}

}  // namespace velkor::tools
