/*
 * Reads process state from /proc, freezes and kills process trees, and keeps the ledger of
 * background tasks with its watchdog, logs and cancellation notices. A kill starts from a copy of
 * a ledger entry, passes its pid and start time to the process control, then writes a note to the
 * task's log and drops the entry. The ledger's map and its notifier sit behind separate locks, and
 * both are released before processes are probed or killed or the notifier runs. The watchdog
 * thread repeats two steps, ending expired tasks and then pruning dead ones. Cancellation notices
 * are built separately from the ledger and carry both a JSON form and readable text.
 */
#include "tools/background_tasks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/command_registry.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::tools {

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// time; it becomes 0 instead.
std::uint64_t now_ms(const Clock& clock) {
  const std::int64_t ms = now_unix_ms(clock);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

// A start time later than `now`, as after the clock is set back, counts as age 0. Plain unsigned
// subtraction of 5000 from 1000 would wrap to an enormous age and make a new task look expired.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t started_at) { return now > started_at ? now - started_at : 0; }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- /proc ------------------------------------------------------------------------------------------------

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start_ticks = 0;

  // A zombie keeps its /proc entry until its parent reaps it, so finding the entry does not prove
  // that the process still runs.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Gives nothing when the entry cannot be opened or does not parse as far as field 22, so a caller
// sees either a complete ProcStat or none. For "7 (a) b) S 1 7 ..." the search from the right
// finds the second ')', and the first value after it is the state S.
std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[32];
  // format_to_n adds no terminator; holding back one byte leaves room for the one written next,
  // which open() needs.
  const auto written = fmt::format_to_n(path, sizeof(path) - 1, "/proc/{}/stat", pid);
  *written.out = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  char buffer[1024];
  std::size_t size = 0;
  // One read may return less than the whole text, so reading goes on until end of file, an error
  // or a full buffer. The fields up to 22 fit well within 1024 bytes.
  while (size < sizeof(buffer)) {
    const ssize_t n = ::read(fd, buffer + size, sizeof(buffer) - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, size);
  // The command name (field 2) is in parentheses and may itself hold spaces and ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStat stat;
  // The command name just passed was field 2. The counter goes up before it is compared, so the
  // first value read here is field 3.
  int field = 2;
  while (!rest.empty() && field < 22) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    // The last value has no space after it and find() gives npos, which min() turns into the
    // remaining length.
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    ++field;
    // from_chars reports a value without digits and one too large for the target alike; either one
    // rejects the whole entry.
    auto number = [&](auto& out) {
      return std::from_chars(value.data(), value.data() + value.size(), out).ec == std::errc{};
    };
    if (field == 3) {
      stat.state = value.empty() ? '?' : value.front();
    } else if (field == 4) {
      if (!number(stat.ppid)) return std::nullopt;
    } else if (field == 5) {
      if (!number(stat.pgrp)) return std::nullopt;
    } else if (field == 22) {
      // This start time counts clock ticks since boot, so it identifies a process only together
      // with its pid and only within one boot.
      if (!number(stat.start_ticks)) return std::nullopt;
      return stat;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// The result is no exact snapshot: processes start and end while the folder is walked. One that
// disappears before its stat file is read is left out, and an iteration error ends the walk with
// what was found so far.
std::vector<std::pair<pid_t, ProcStat>> scan_processes() {
  std::vector<std::pair<pid_t, ProcStat>> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number. "self" fails at once, and a name like "12ab"
    // parses as 12 but is dropped because parsing stopped before its end.
    if (err != std::errc{} || ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto stat = read_proc_stat(pid)) out.emplace_back(pid, *stat);
  }
  return out;
}

// Whether `pid` is this process's parent, grandparent, ... up to init.
bool is_own_ancestor(pid_t pid) {
  // The comparison comes before the stop at pid 1, so init itself counts as an ancestor. With
  // parent 200 whose parent is 1, asking for 1 succeeds on the second step. The links are read one
  // after another while processes may change, hence the bound on depth.
  pid_t current = ::getppid();
  for (int depth = 0; depth < 4096 && current > 0; ++depth) {
    if (current == pid) return true;
    if (current == 1) break;
    const auto stat = read_proc_stat(current);
    if (!stat) break;
    current = stat->ppid;
  }
  return false;
}

// ---- pinned processes -------------------------------------------------------------------------------------

// A process held through a pidfd opened before its identity was checked: signals sent through the pidfd
// reach that process or nobody, even if its pid is handed out again meanwhile.
struct Pinned {
  pid_t pid = 0;
  UniqueFd pidfd;  // empty where the kernel has no pidfds; the identity check then stands alone
  ProcStat stat;

  // Returns 0 or the errno of the failed call, so callers can tell ESRCH, where the process has
  // gone, from a refusal such as EPERM.
  int signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (pidfd) {
      return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 ? 0 : errno;
    }
#endif
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }
};

// Pins the process holding `pid` when its start time is `start_ticks`.
std::optional<Pinned> pin(pid_t pid, std::uint64_t start_ticks) {
  Pinned out;
  out.pid = pid;
#ifdef SYS_pidfd_open
  // The pidfd must be opened before the start time is read. The other way round, the pid could
  // change hands between the two steps and the pidfd would hold a stranger that had passed the
  // check. ESRCH means that no such process exists; after other errors, such as a kernel without
  // this call, the pidfd stays empty.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    out.pidfd.reset(static_cast<int>(fd));
  } else if (errno == ESRCH) {
    return std::nullopt;
  }
#endif
  auto stat = read_proc_stat(pid);
  if (!stat || stat->start_ticks != start_ticks) return std::nullopt;
  // A zombie can be pinned too, since its start time still matches. Callers look at stat.ended()
  // before they count it as running.
  out.stat = *stat;
  return out;
}

// Upper bound on gathering passes: each pass stops what it finds, so only processes started while a pass
// ran can turn up in the next.
constexpr int kMaxGatherPasses = 32;

}  // namespace

// ---- process control --------------------------------------------------------------------------------------

bool is_process_alive(const ProcessRef& process) {
  // An entry without a recorded start time counts as not alive, because nothing could tell its
  // process from a later one with the same pid.
  if (process.pid == 0 || !process.start_ticks) return false;
  const auto stat = read_proc_stat(static_cast<pid_t>(process.pid));
  return stat && stat->start_ticks == *process.start_ticks && !stat->ended();
}

// Works in three phases: refuse or pin the leader, freeze and gather the tree, then kill it. The
// checks on identity and ownership come before the first signal, so a refusal there leaves the
// process untouched.
std::expected<void, std::string> kill_process_tree(const ProcessRef& process) {
  if (process.pid == 0) return std::unexpected(std::string("非法 pid: 0"));
  const auto pid = static_cast<pid_t>(process.pid);
  // The group check matters when another process leads the group this program runs in: the signal
  // to the whole group further down would then hit this program as well.
  if (pid == ::getpid() || pid == ::getpgrp() || is_own_ancestor(pid)) {
    return std::unexpected(std::string("拒绝终止宿主自身进程"));
  }
  if (!process.start_ticks) {
    return std::unexpected(fmt::format("PID {} 的进程身份未记录，未发送任何信号", pid));
  }
  auto leader = pin(pid, *process.start_ticks);
  if (!leader) return std::unexpected(fmt::format("进程（PID {}）已不存在", pid));

  // With pid 500 in group 500 the process leads its group, and the group can be gathered and
  // signalled as a whole. With pid 500 in group 480 the group belongs to another process, so only
  // parent links are followed.
  const bool leads_group = leader->stat.pgrp == pid;
  const bool leader_live = !leader->stat.ended();
  // Stopping the leader before the first scan keeps it from starting children while they are
  // counted. A zombie leader has nothing to stop, but its group may still hold running processes,
  // so the work goes on.
  if (leader_live) {
    if (const int err = leader->signal(SIGSTOP); err != 0) {
      return std::unexpected(fmt::format("结束进程（PID {}）失败: {}", pid, errno_text(err)));
    }
  }

  // Gather the tree while it is frozen: descendants by parent link and the members of the group the
  // process leads (orphans whose parent already died stay in the group).
  const pid_t self = ::getpid();
  // Holds everything gathered except the leader. It is kept across passes, so a process is pinned
  // and stopped once and its pidfd stays open until the final kill.
  std::map<pid_t, Pinned> members;
  for (int pass = 0; pass < kMaxGatherPasses; ++pass) {
    const auto processes = scan_processes();
    // Maps a parent pid to its children for this pass. The pointers lead into `processes`, which
    // is not changed while they are used.
    std::multimap<pid_t, const std::pair<pid_t, ProcStat>*> children;
    for (const auto& entry : processes) children.emplace(entry.second.ppid, &entry);

    bool found = false;
    auto take = [&](const std::pair<pid_t, ProcStat>& entry) {
      // Skipping this program matters because a SIGSTOP to itself would freeze the gathering
      // halfway, with the tree left stopped.
      if (entry.first == pid || entry.first == self || members.contains(entry.first)) return;
      auto pinned = pin(entry.first, entry.second.start_ticks);
      // Pinning fails when the process ended, or its pid changed hands, after the scan; there is
      // then nothing of this tree to hold.
      if (!pinned) return;
      // The state comes from the pin, which is newer than the scan. An ended process is still
      // recorded, so it does not count as newly found in the next pass.
      if (!pinned->stat.ended()) pinned->signal(SIGSTOP);
      members.emplace(entry.first, std::move(*pinned));
      found = true;
    };
    // Known members are starting points beside the leader. When a process between them ends, its
    // children get a new parent, and a walk from the leader alone would no longer reach them.
    std::vector<pid_t> frontier{pid};
    for (const auto& [member, unused] : members) frontier.push_back(member);
    std::set<pid_t> visited;
    while (!frontier.empty()) {
      const pid_t parent = frontier.back();
      frontier.pop_back();
      // A pid can enter the list both as a known member and as a child; it is expanded once per
      // pass, which also ends the walk if the scanned links form a loop.
      if (!visited.insert(parent).second) continue;
      const auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        take(*it->second);
        // The child is followed even when take() skipped it, because its own children may be new.
        frontier.push_back(it->second->first);
      }
    }
    if (leads_group) {
      for (const auto& entry : processes) {
        if (entry.second.pgrp == pid) take(entry);
      }
    }
    // A pass without a new process means the tree is complete, since what was found before is
    // stopped. If child 501 starts 502 during the first scan, the second pass finds 502 and the
    // third finds nothing and ends the loop.
    if (!found) break;
  }

  // A leader that has ended does not settle the matter: one running descendant or group member is
  // enough to go on.
  const bool any_live = leader_live || std::any_of(members.begin(), members.end(), [](const auto& m) {
                          return !m.second.stat.ended();
                        });
  if (!any_live) return std::unexpected(fmt::format("进程（PID {}）已退出", pid));

  // The leader is killed first, while the rest can still be released if the signal is refused.
  // ESRCH is no failure here: the leader has gone by itself and the others still need to be
  // killed. SIGKILL also ends a stopped process, so no SIGCONT is needed first.
  if (leader_live) {
    if (const int err = leader->signal(SIGKILL); err != 0 && err != ESRCH) {
      // Nothing is killed then; let the frozen tree run on rather than leave it stopped for good.
      leader->signal(SIGCONT);
      for (const auto& [member, pinned] : members) pinned.signal(SIGCONT);
      return std::unexpected(fmt::format("结束进程（PID {}）失败: {}", pid, errno_text(err)));
    }
  }
  // The negative pid addresses the whole group, including members that no pass gathered. It is
  // used only for a group this process leads.
  if (leads_group) ::kill(-pid, SIGKILL);
  // Descendants that moved to a group or session of their own are not reached by the group signal,
  // so members are also killed one by one.
  for (const auto& [member, pinned] : members) {
    if (!pinned.stat.ended()) pinned.signal(SIGKILL);
  }
  return {};
}

// A zombie still has a start time and gets an answer here; is_alive() is what tells it from a
// running process.
std::optional<std::uint64_t> SystemProcessControl::start_ticks(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  const auto stat = read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

bool SystemProcessControl::is_alive(const ProcessRef& process) const { return is_process_alive(process); }

std::expected<void, std::string> SystemProcessControl::kill_tree(const ProcessRef& process) const {
  return kill_process_tree(process);
}

// ---- entries ----------------------------------------------------------------------------------------------

Json BackgroundTaskView::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["tool"] = tool;
  j["command"] = command;
  j["pid"] = pid;
  j["started_at_ms"] = started_at_ms;
  j["elapsed_ms"] = elapsed_ms;
  j["retain"] = retain;
  j["output_path"] = output_path ? Json(*output_path) : Json(nullptr);
  return j;
}

// The caller passes `now`, so the rows of one listing can be measured against the same moment.
BackgroundTaskView BackgroundTask::view(std::uint64_t now) const {
  return BackgroundTaskView{id, tool, command, pid, started_at_ms, age_ms(now, started_at_ms), retain, output_path};
}

namespace {

ProcessRef ref_of(const BackgroundTask& task) { return ProcessRef{task.pid, task.start_ticks}; }

// Same entry, not a later one registered under the same id.
bool same_process(const BackgroundTask& a, const BackgroundTask& b) {
  return a.pid == b.pid && a.start_ticks == b.start_ticks && a.started_at_ms == b.started_at_ms;
}

std::string quoted_id_list(const std::vector<BackgroundTask>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", tasks[i].id);
  }
  out += "]";
  return out;
}

}  // namespace

// ---- the ledger -------------------------------------------------------------------------------------------

BackgroundTaskRegistry::BackgroundTaskRegistry(std::unique_ptr<ProcessControl> control)
    : control_(control ? std::move(control) : std::make_unique<SystemProcessControl>()) {}

std::string BackgroundTaskRegistry::next_task_id() {
  // fetch_add returns the old value, so a counter at 4 gives "bg-5". Relaxed order is enough, as
  // the ids only have to differ between threads and no other data depends on the counter.
  return fmt::format("bg-{}", sequence_.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The callback is copied under the lock and called after its release, so it may use the ledger
// without a deadlock. The shared pointer keeps it alive during the call. Callers must likewise
// have released the lock on the tasks.
void BackgroundTaskRegistry::notify() const {
  std::shared_ptr<const std::function<void()>> callback;
  {
    auto slot = notifier_.lock();
    callback = *slot;
  }
  if (callback && *callback) (*callback)();
}

// The first notifier stays for good: later calls return false and change nothing. An empty
// function also takes the slot, which is why notify() tests the function as well as the pointer.
bool BackgroundTaskRegistry::set_change_notifier(std::function<void()> notifier) {
  auto slot = notifier_.lock();
  if (*slot) return false;
  *slot = std::make_shared<const std::function<void()>>(std::move(notifier));
  return true;
}

void BackgroundTaskRegistry::register_task(BackgroundTask task) {
  // Looked up before the lock is taken, since it may read /proc. If the process has already gone,
  // the start time stays empty and the next pruning can drop the entry. An entry with the same id
  // is replaced.
  if (!task.start_ticks) task.start_ticks = control_->start_ticks(task.pid);
  {
    auto tasks = tasks_.lock();
    (*tasks)[task.id] = std::move(task);
  }
  notify();
}

// Only the entry is removed; the process is not touched. An unknown id gives nothing and sends no
// notice.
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
  if (removed) notify();
  return removed;
}

std::optional<BackgroundTask> BackgroundTaskRegistry::get(std::string_view id) const {
  auto tasks = tasks_.lock();
  const auto it = tasks->find(std::string(id));
  if (it == tasks->end()) return std::nullopt;
  return it->second;
}

// False means that the id is unknown. Setting the value the task already has succeeds, but sends
// no notice.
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

// Works in three steps: copy the entries under the lock, probe them without it, then lock again to
// erase the dead. Tasks registered during the probing appear in the result unprobed. No notice is
// sent, so a notifier that lists the tasks does not set itself off again.
std::pair<std::vector<BackgroundTask>, std::size_t> BackgroundTaskRegistry::list_and_prune() {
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
      // The entry may have changed while the lock was free. If bg-3 was found dead but has since
      // been registered again with another process, the comparison fails and the new entry stays.
      if (it != tasks->end() && same_process(it->second, task)) {
        tasks->erase(it);
        ++removed;
      }
    }
    remaining.reserve(tasks->size());
    for (const auto& [id, task] : *tasks) remaining.push_back(task);
  }
  std::stable_sort(remaining.begin(), remaining.end(), [](const BackgroundTask& a, const BackgroundTask& b) {
    return a.started_at_ms < b.started_at_ms;
  });
  return {std::move(remaining), removed};
}

std::size_t BackgroundTaskRegistry::retained_count() {
  const auto tasks = list();
  return static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [](const auto& t) { return t.retain; }));
}

// A failed kill alone does not decide the outcome. If the process still runs, the caller gets the
// error and the entry stays for another try. If it has ended, the call succeeds with the flag set
// to true and the log says that it exited by itself.
std::expected<KillOutcome, std::string> BackgroundTaskRegistry::kill_one(std::string_view id) {
  auto task = get(id);
  if (!task) return std::unexpected(fmt::format("后台任务 {} 不存在或已结束", id));
  if (auto killed = control_->kill_tree(ref_of(*task)); killed) {
    append_kill_note(*task, KillReason::UserRequest);
    unregister(task->id);
    return KillOutcome{std::move(*task), false};
  } else if (control_->is_alive(ref_of(*task))) {
    return std::unexpected(fmt::format("结束后台任务 {}（PID {}）失败: {}", task->id, task->pid, killed.error()));
  }
  append_kill_note(*task, KillReason::AlreadyExited);
  unregister(task->id);
  return KillOutcome{std::move(*task), true};
}

// Ends the tasks not marked as retained. Targets are copied under the lock and killed after its
// release. Unlike kill_one() and kill_targets(), it adds no note to the logs.
KillReport BackgroundTaskRegistry::kill_foreground() {
  std::vector<BackgroundTask> targets;
  {
    auto tasks = tasks_.lock();
    for (const auto& [id, task] : *tasks) {
      if (!task.retain) targets.push_back(task);
    }
  }
  KillReport report;
  for (BackgroundTask& task : targets) {
    if (auto killed = control_->kill_tree(ref_of(task)); killed) {
      unregister(task.id);
      report.killed.push_back(std::move(task));
    } else if (control_->is_alive(ref_of(task))) {
      report.failed.push_back(KillFailure{task.id, task.pid, killed.error()});
    } else {
      unregister(task.id);
      ++report.already_exited;
    }
  }
  report.retained = retained_count();
  return report;
}

// Returns the tasks that are over, whether killed here or ended before. One that survives is
// logged and keeps its entry, so an expired task is tried again on the next watchdog pass. Callers
// hand in copies and must have released the lock, since unregister() takes it.
std::vector<BackgroundTask> BackgroundTaskRegistry::kill_targets(std::vector<BackgroundTask> targets,
                                                                  KillReason reason) {
  std::vector<BackgroundTask> ended;
  for (BackgroundTask& task : targets) {
    if (auto killed = control_->kill_tree(ref_of(task)); killed) {
      append_kill_note(task, reason);
    } else if (control_->is_alive(ref_of(task))) {
      VLOG_ERROR("[BG] 终止失败 {} (PID {}): {}", task.id, task.pid, killed.error());
      continue;
    } else {
      append_kill_note(task, KillReason::AlreadyExited);
    }
    unregister(task.id);
    ended.push_back(std::move(task));
  }
  return ended;
}

// Retained tasks are included: on exit nothing in the ledger is spared.
std::vector<BackgroundTask> BackgroundTaskRegistry::kill_all() {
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
      // A task exactly at the limit counts as expired, and `retain` does not exempt it.
      if (age_ms(now, task.started_at_ms) >= kBackgroundTaskMaxAgeMs) targets.push_back(task);
    }
  }
  return kill_targets(std::move(targets), KillReason::Expired);
}

BackgroundTaskRegistry& global() {
  static BackgroundTaskRegistry ledger;
  return ledger;
}

void set_ledger_change_notifier(std::function<void()> notifier) { global().set_change_notifier(std::move(notifier)); }

// ---- the watchdog -----------------------------------------------------------------------------------------

BackgroundTaskWatchdog::BackgroundTaskWatchdog(BackgroundTaskRegistry& ledger, const Clock& clock)
    : ledger_(ledger), clock_(clock) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined here
// first.
BackgroundTaskWatchdog::~BackgroundTaskWatchdog() { stop(); }

Status BackgroundTaskWatchdog::start() {
  if (thread_.joinable()) return {};
  // Clears the cancellation of an earlier stop(), so that the new thread does not end at its first
  // check. It has to happen before the thread exists.
  stop_.reset();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    VLOG_ERROR("[BG] 看门狗线程启动失败（退回读时清理）: {}", e.code().message());
    return fail(VelkorError::io(e));
  }
  return {};
}

void BackgroundTaskWatchdog::stop() {
  // Cancelling must come before the join, which would otherwise wait for a loop that has no reason
  // to end. A pass already under way is finished first.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void BackgroundTaskWatchdog::run_pass() {
  // Expired tasks are handled before the pruning, so one that has already exited still gets its
  // closing note in the log.
  const auto expired = ledger_.kill_expired(now_ms(clock_));
  if (!expired.empty()) {
    VLOG_WARN("[BG] 看门狗强杀超期任务 {} 个（最长存活 {}s）：{}", expired.size(), kBackgroundTaskMaxAgeMs / 1000,
              quoted_id_list(expired));
  }
  if (const std::size_t pruned = ledger_.prune_dead(); pruned > 0) {
    VLOG_INFO("[BG] 看门狗清理已自行退出的条目 {} 个", pruned);
  }
}

void BackgroundTaskWatchdog::run() {
  // Thread names hold at most 15 bytes; "bg-task-watchdog" is one longer, so tools show "bg-task-watchdo".
  ::pthread_setname_np(::pthread_self(), "bg-task-watchdo");
  // The wait comes first, so the first pass runs one interval after the start. The check after it
  // catches a stop that arrives just as the wait ends.
  while (clock_.sleep_for(kWatchdogInterval, &stop_)) {
    if (stop_.is_cancelled()) break;
    run_pass();
  }
}

namespace {

struct GlobalWatchdog {
  std::mutex mutex;
  std::unique_ptr<BackgroundTaskWatchdog> watchdog;
  bool started = false;
};

GlobalWatchdog& global_watchdog() {
  // The ledger is created first, so it is destroyed after the watchdog that uses it.
  global();
  static GlobalWatchdog instance;
  return instance;
}

}  // namespace

Status start_watchdog() {
  auto& slot = global_watchdog();
  std::lock_guard lock(slot.mutex);
  // The flag is set only after a successful start, so a failed start can be tried again.
  // stop_watchdog() does not clear it, so a later call returns success without starting another
  // thread.
  if (slot.started) return {};
  slot.watchdog = std::make_unique<BackgroundTaskWatchdog>(global(), system_clock());
  auto started = slot.watchdog->start();
  if (!started) {
    slot.watchdog.reset();
    return started;
  }
  slot.started = true;
  return {};
}

void stop_watchdog() {
  auto& slot = global_watchdog();
  std::lock_guard lock(slot.mutex);
  if (slot.watchdog) slot.watchdog->stop();
}

// ---- logs -------------------------------------------------------------------------------------------------

std::filesystem::path background_log_dir() { return velkor_data_dir() / "background_tasks"; }

// Creates or empties the log and returns its path, not an open file: the descriptor is closed on
// return, and writers open the path themselves.
std::optional<std::filesystem::path> open_log_file(std::string_view task_id) {
  const auto dir = background_log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  // Command output can hold anything the command printed, credentials included: owner-only folder and files.
  if (ec || !create_private_dir(dir)) return std::nullopt;
  auto path = child_path(dir, std::string(task_id) + ".log");
  if (!path) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link in place of the log. The mode given here applies only to a
  // newly created file, so the fchmod() below also narrows a file that already existed.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  ::fchmod(fd, 0600);
  return *path;
}

void discard_log(const BackgroundTask& task) {
  // Logs of retained tasks stay on disk. For the others, a file that is already gone is no error
  // to remove() and is not logged.
  if (task.retain || !task.output_path) return;
  std::error_code ec;
  std::filesystem::remove(*task.output_path, ec);
  if (ec) VLOG_DEBUG("[BG] 删除输出日志失败 {}: {}", *task.output_path, ec.message());
}

std::string kill_note_text(KillReason reason, std::uint32_t pid) {
  // There is no default case, so compilers that check enum switches can point out a reason without
  // text. A value outside the enum gives an empty string.
  switch (reason) {
    case KillReason::UserRequest:
      return fmt::format(
          "该命令的进程树（PID {}）已被用户在「后台任务」面板中手动结束——这是用户的显式操作，不是命令失败或超时。"
          "此后不会再有新输出。**不要重新执行该命令**；若任务目标仍需要它的结果，请基于以上已有输出继续，或与用户确认。",
          pid);
    case KillReason::AlreadyExited:
      return fmt::format(
          "该命令的进程（PID {}）在你读取此文件前已自行退出；「后台任务」面板尝试结束它时已无进程，账本条目一并清理。"
          "**无需重新执行**，以上输出即该命令的最终产出。",
          pid);
    case KillReason::Expired:
      return fmt::format(
          "该命令的进程树（PID {}）已超过最长存活时限（{} 分钟）被系统强制结束——这是资源兜底，不是命令失败。"
          "此后不会再有新输出。**不要重新执行该命令**；若任务目标仍需要它的结果，请基于以上已有输出继续，"
          "或改用更短的等待窗口分步执行。",
          pid, kBackgroundTaskMaxAgeMs / 60'000);
    case KillReason::AppExit:
      return fmt::format(
          "该命令的进程树（PID {}）因应用退出已被系统清算结束。此后不会再有新输出。**不要重新执行该命令**；"
          "若任务目标仍需要它的结果，请在下次需要时重新发起。",
          pid);
  }
  return {};
}

void append_kill_note(const BackgroundTask& task, KillReason reason) {
  if (!task.output_path) return;
  const std::string block = fmt::format("\n\n---- [VELKOR 后台任务账本] 任务 {} 终止报告 ----\n{}\n", task.id,
                                        kill_note_text(reason, task.pid));
  // Appending only: a log that was deleted stays deleted.
  const int fd = ::open(task.output_path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    VLOG_DEBUG("[BG] 追加终止说明到输出日志失败 {}: {}", *task.output_path, errno_text(errno));
    return;
  }
  UniqueFd guard(fd);
  std::size_t done = 0;
  // write() may take only part of the block. If 150 of 400 bytes are accepted, the next call
  // starts at byte 150 with 250 left.
  while (done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported in its place.
      VLOG_DEBUG("[BG] 追加终止说明到输出日志失败 {}: {}", *task.output_path, errno_text(n < 0 ? errno : EIO));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// ---- notices ----------------------------------------------------------------------------------------------

std::string truncate_command(std::string_view command) {
  constexpr std::size_t kMaxChars = 160;
  // The limit counts characters, not bytes, so Chinese text is not cut inside a character. A
  // command of 160 characters stays whole; one of 161 becomes its first 160 plus the ellipsis.
  if (char_count(command) <= kMaxChars) return std::string(command);
  return std::string(take_chars(command, kMaxChars)) + "…";
}

CancellationNotice CancellationNotice::no_process(std::string_view command) {
  // `terminated` is true although nothing was started: it tells the reader that nothing is left
  // running.
  return CancellationNotice{
      true, std::nullopt, std::nullopt,
      fmt::format("取消已生效：命令「{}」的等待已中止，本次未启动任何子进程，无残留进程。", truncate_command(command))};
}

CancellationNotice CancellationNotice::terminated_notice(std::string_view command, std::optional<std::uint32_t> pid) {
  const std::string pid_text = pid ? fmt::format("PID {}", *pid) : std::string("无子进程");
  return CancellationNotice{
      true, pid, std::nullopt,
      fmt::format("取消已生效：命令「{}」的前台进程（{}）已被终止，其子孙进程一并结束。该命令**没有留在后台运行**，"
                  "确认需要重跑时可重新执行。",
                  truncate_command(command), pid_text)};
}

CancellationNotice CancellationNotice::retained(std::string_view command, std::optional<std::uint32_t> pid,
                                                std::optional<std::string> output_path) {
  const std::string pid_text = pid ? fmt::format("PID {}", *pid) : std::string("未知");
  const std::string log_text = output_path
                                   ? fmt::format("\n输出持续追加到：{}（用 Read 读取，不要重跑命令）。", *output_path)
                                   : std::string("\n未开启输出文件；进度需另行确认。");
  std::string message = fmt::format(
      "取消已生效（等待已解除），但命令「{}」被**显式声明为后台保留**，进程（{}）仍在后台运行中 —— "
      "**勿重复执行**（重复触发会让长任务从零重跑，代价远大于继续等）。{}",
      truncate_command(command), pid_text, log_text);
  // The path is moved out only here, after the message that quotes it has been built.
  return CancellationNotice{false, pid, std::move(output_path), std::move(message)};
}

Json CancellationNotice::to_json() const {
  Json j = Json::object();
  j["terminated"] = terminated;
  j["pid"] = pid ? Json(*pid) : Json(nullptr);
  j["output_path"] = output_path ? Json(*output_path) : Json(nullptr);
  j["message"] = message;
  return j;
}

std::string encode_cancellation(const CancellationNotice& notice) {
  std::string json;
  // If writing the JSON throws, an empty object takes its place, so the marker and the readable
  // message still reach the caller.
  try {
    json = dump_compact(notice.to_json());
  } catch (const std::exception&) {
    json = "{}";
  }
  // JSON escapes line breaks inside strings, so the compact object stays on the first line and a
  // reader can split it from the message at the first newline.
  return "__CANCELLED__ " + json + "\n" + notice.message;
}

ToolResult cancelled_result(std::string_view partial_output, const CancellationNotice& notice) {
  ToolResult result;
  result.success = false;
  // Output made up only of white space is left out; anything else is passed on untrimmed.
  if (!trim_white_space(partial_output).empty()) result.output = std::string(partial_output);
  result.error = encode_cancellation(notice);
  return result;
}

// ---- frontend commands ------------------------------------------------------------------------------------

void register_background_task_commands(CommandRegistry& registry, BackgroundTaskRegistry& ledger) {
  // The handlers hold the ledger by reference, so it must outlive the registry's use of them. The
  // time is read once, so all rows show their age at the same moment.
  registry.add("list_background_tasks", [&ledger](const Json&) -> CommandResult {
    const std::uint64_t now = now_ms();
    Json views = Json::array();
    for (const BackgroundTask& task : ledger.list()) views.push_back(task.view(now).to_json());
    return views;
  });
  registry.add("count_retained_background_tasks",
               [&ledger](const Json&) -> CommandResult { return Json(ledger.retained_count()); });
}

void register_background_task_commands(CommandRegistry& registry) {
  // Binds the commands to the process-wide ledger, whose static storage keeps the captured
  // reference valid while the program runs.
  register_background_task_commands(registry, global());
}

}  // namespace velkor::tools
