// The background task ledger with real process trees, its logs and kill notes in a temporary data folder,
// the cancellation notices, the watchdog on a fake clock and the two frontend commands.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/bounded_json.hpp"
#include "core/command_registry.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "tools/background_tasks.hpp"
#include "utils/process.hpp"

namespace velkor::tools {
namespace {

using velkor::testing::fixture;
using velkor::testing::LogCapture;
using velkor::testing::read_file;
using namespace std::chrono_literals;

// "=== name" sections of a fixture file; each section's text ends before the line break that precedes
// the next header.
std::map<std::string, std::string> sections(const std::string& relative) {
  std::map<std::string, std::string> out;
  const std::string text = read_file(fixture(relative));
  std::size_t pos = 0;
  while ((pos = text.find("=== ", pos)) != std::string::npos) {
    const std::size_t name_end = text.find('\n', pos);
    const std::string name = text.substr(pos + 4, name_end - pos - 4);
    std::size_t next = text.find("\n=== ", name_end);
    if (next == std::string::npos) next = text.size() - 1;
    out[name] = text.substr(name_end + 1, next - name_end - 1);
    pos = next + 1;
  }
  return out;
}

// A data folder of its own for the logs.
struct DataDir {
  velkor::testing::TempHome home;
  std::filesystem::path logs() const { return background_log_dir(home.root() / "data"); }
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// ---- notices and logs -------------------------------------------------------------------------------------

TEST(BackgroundTaskTexts, TruncateCommandCountsCharacters) {
  const std::string chinese200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "汉";
    return s;
  }();
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), std::string(160, 'a') + "…"},
      {chinese200, chinese200.substr(0, 480) + "…"},
      {"  spaced  ", "  spaced  "},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_command(c.in), c.out) << c.in.size();
}

TEST(BackgroundTaskTexts, CancellationEncodingsMatchTheFixture) {
  const auto expected = sections("tools/background_notices.txt");
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(encode_cancellation(CancellationNotice::no_process("sleep 5")), expected.at("no_process"));
  EXPECT_EQ(encode_cancellation(CancellationNotice::terminated_notice("make -j8 \"all\"", 4242)),
            expected.at("terminated"));
  EXPECT_EQ(encode_cancellation(CancellationNotice::terminated_notice("ls", std::nullopt)),
            expected.at("terminated_without_pid"));
  EXPECT_EQ(encode_cancellation(
                CancellationNotice::retained("npm run build", 777, "/data/background_tasks/bg-3.log")),
            expected.at("retained"));
  EXPECT_EQ(encode_cancellation(CancellationNotice::retained("x", std::nullopt, std::nullopt)),
            expected.at("retained_without_pid_or_log"));

  // The JSON line never holds a raw line break, so the first one ends it.
  const std::string encoded = encode_cancellation(CancellationNotice::retained("a\nb", 1, "/p"));
  const auto json = parse_json(encoded.substr(14, encoded.find('\n') - 14));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["message"], CancellationNotice::retained("a\nb", 1, "/p").message);
}

TEST(BackgroundTaskTexts, CancelledResultKeepsOnlyRealPartialOutput) {
  const auto notice = CancellationNotice::no_process("sleep 5");
  for (const char* blank : {"", "  \n\t", "\u3000"}) {
    const ToolResult r = cancelled_result(blank, notice);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.output.has_value()) << '"' << blank << '"';
    EXPECT_EQ(r.error, encode_cancellation(notice));
    EXPECT_FALSE(r.exit_code.has_value());
  }
  EXPECT_EQ(cancelled_result("a\n", notice).output, "a\n");
}

TEST(BackgroundTaskLogs, OpenDiscardAndKillNotes) {
  DataDir data;
  const auto path = open_log_file(data.logs(), "bg-7");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data.home.root() / "data" / "background_tasks" / "bg-7.log");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // An old log of the same id is emptied.
  data.home.dir().write(std::filesystem::relative(*path, data.home.root()), "stale output");
  ASSERT_TRUE(open_log_file(data.logs(), "bg-7"));
  EXPECT_EQ(read_file(*path), "");
  // Ids become file names only when they are safe ones.
  EXPECT_FALSE(open_log_file(data.logs(), "../escape"));

  // Kill notes for every reason, appended after the output, byte for byte.
  const auto expected = sections("tools/background_kill_notes.txt");
  const std::pair<const char*, KillReason> reasons[] = {{"UserRequest", KillReason::UserRequest},
                                                         {"AlreadyExited", KillReason::AlreadyExited},
                                                         {"Expired", KillReason::Expired},
                                                         {"AppExit", KillReason::AppExit}};
  for (const auto& [name, reason] : reasons) {
    ASSERT_TRUE(open_log_file(data.logs(), "bg-7"));
    data.home.dir().write(std::filesystem::relative(*path, data.home.root()), "partial output\n");
    BackgroundTask task{.id = "bg-7", .tool = "system_shell", .command = "x", .pid = 4242, .output_path = path->string()};
    append_kill_note(task, reason);
    EXPECT_EQ(read_file(*path), expected.at(name)) << name;
  }

  // A retained task keeps its log; another one loses it; a missing log is no error and is not re-created.
  BackgroundTask task{.id = "bg-7", .pid = 1, .output_path = path->string(), .retain = true};
  discard_log(task);
  EXPECT_TRUE(std::filesystem::exists(*path));
  task.retain = false;
  discard_log(task);
  EXPECT_FALSE(std::filesystem::exists(*path));
  discard_log(task);
  append_kill_note(task, KillReason::UserRequest);
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// ---- the ledger with stand-in processes -------------------------------------------------------------------

struct FakeProc {
  bool alive = true;
  std::optional<std::string> kill_error;  // the kill fails with this text
};

// Processes by pid: alive or not, and what a kill answers.
class FakeProcesses final : public ProcessControl {
 public:
  using Proc = FakeProc;

  void add(std::uint32_t pid, Proc proc = {}) {
    std::lock_guard l(mutex_);
    procs_[pid] = std::move(proc);
  }
  void set_alive(std::uint32_t pid, bool alive) {
    std::lock_guard l(mutex_);
    procs_[pid].alive = alive;
  }
  std::vector<std::uint32_t> kills() const {
    std::lock_guard l(mutex_);
    return kills_;
  }
  // Called from is_alive, to see whether the ledger is usable meanwhile.
  std::function<void()> on_probe;

  std::optional<std::uint64_t> start_ticks(std::uint32_t pid) const override {
    std::lock_guard l(mutex_);
    if (!procs_.contains(pid)) return std::nullopt;
    return pid * 10ull;
  }
  bool is_alive(const ProcessRef& p) const override {
    if (on_probe) on_probe();
    std::lock_guard l(mutex_);
    const auto it = procs_.find(p.pid);
    return it != procs_.end() && it->second.alive && p.start_ticks == p.pid * 10ull;
  }
  std::expected<void, std::string> kill_tree(const ProcessRef& p) const override {
    std::lock_guard l(mutex_);
    kills_.push_back(p.pid);
    auto it = procs_.find(p.pid);
    if (it == procs_.end()) return {};
    if (it->second.kill_error) return std::unexpected(*it->second.kill_error);
    it->second.alive = false;
    return {};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::uint32_t, Proc> procs_;
  mutable std::vector<std::uint32_t> kills_;
};

struct FakeLedger {
  FakeProcesses* procs = new FakeProcesses;
  BackgroundTaskRegistry ledger{std::unique_ptr<ProcessControl>(procs)};
  int notifications = 0;

  FakeLedger() { ledger.set_change_notifier([this] { ++notifications; }); }

  BackgroundTask add(std::uint32_t pid, std::uint64_t started, bool retain = false, FakeProc proc = {}) {
    procs->add(pid, proc);
    BackgroundTask task{.id = ledger.next_task_id(), .tool = "system_shell", .command = "cmd " + std::to_string(pid),
                        .pid = pid, .started_at_ms = started, .retain = retain};
    ledger.register_task(task);
    return *ledger.get(task.id);
  }
};

TEST(BackgroundTaskLedger, RegisterNotifyRetainAndReplace) {
  FakeLedger f;
  EXPECT_EQ(f.ledger.next_task_id(), "bg-1");
  const auto a = f.add(100, 5);
  EXPECT_EQ(a.id, "bg-2");
  EXPECT_EQ(a.start_ticks, 1000u);  // taken at registration
  EXPECT_EQ(f.notifications, 1);

  EXPECT_TRUE(f.ledger.set_retain(a.id, true));
  EXPECT_EQ(f.notifications, 2);
  EXPECT_TRUE(f.ledger.set_retain(a.id, true));  // unchanged: nobody told
  EXPECT_EQ(f.notifications, 2);
  EXPECT_FALSE(f.ledger.set_retain("bg-99", true));

  // Only the first notifier stays.
  EXPECT_FALSE(f.ledger.set_change_notifier([] { FAIL() << "second notifier called"; }));

  // Same id again: replaced, the earlier process no longer tracked.
  f.procs->add(200);
  f.ledger.register_task(BackgroundTask{.id = a.id, .pid = 200, .started_at_ms = 9});
  EXPECT_EQ(f.ledger.get(a.id)->pid, 200u);
  EXPECT_EQ(f.ledger.list().size(), 1u);

  EXPECT_TRUE(f.ledger.unregister(a.id));
  EXPECT_FALSE(f.ledger.unregister(a.id));
  EXPECT_EQ(f.notifications, 4);  // the replacement and the one removal
}

TEST(BackgroundTaskLedger, NotifierMayCallBackIntoTheLedger) {
  FakeProcesses* procs = new FakeProcesses;
  BackgroundTaskRegistry ledger{std::unique_ptr<ProcessControl>(procs)};
  std::size_t seen = 0;
  ledger.set_change_notifier([&] { seen = ledger.list().size(); });
  procs->add(7);
  ledger.register_task(BackgroundTask{.id = "bg-1", .pid = 7});
  EXPECT_EQ(seen, 1u);
}

TEST(BackgroundTaskLedger, ListingSortsByStartAndPrunesEndedOnes) {
  FakeLedger f;
  f.add(1, 300);
  f.add(2, 100);
  f.add(3, 200);
  f.add(4, 50);
  f.procs->set_alive(4, false);
  const int before = f.notifications;
  const auto [tasks, removed] = f.ledger.list_and_prune();
  EXPECT_EQ(removed, 1u);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].pid, 2u);
  EXPECT_EQ(tasks[1].pid, 3u);
  EXPECT_EQ(tasks[2].pid, 1u);
  EXPECT_EQ(f.notifications, before);  // pruning is silent
}

TEST(BackgroundTaskLedger, ProbingDoesNotHoldTheLedgerLock) {
  FakeLedger f;
  f.add(1, 1);
  f.add(2, 2);
  int blocked = 0;
  f.procs->on_probe = [&] {
    // Another thread uses the ledger while a probe runs; with the lock held it would wait for the listing.
    auto other = std::async(std::launch::async, [&] { return f.ledger.get("bg-1").has_value(); });
    if (other.wait_for(5s) != std::future_status::ready) ++blocked;
    other.wait();
  };
  EXPECT_EQ(f.ledger.list().size(), 2u);
  f.procs->on_probe = nullptr;
  EXPECT_EQ(blocked, 0);
}

TEST(BackgroundTaskLedger, PruningKeepsAnEntryReRegisteredDuringTheProbe) {
  FakeLedger f;
  const auto old = f.add(1, 1);
  f.procs->set_alive(1, false);
  f.procs->add(2);
  bool swapped = false;
  f.procs->on_probe = [&] {
    if (swapped) return;
    swapped = true;
    f.ledger.register_task(BackgroundTask{.id = old.id, .pid = 2, .started_at_ms = 2});
  };
  const auto [tasks, removed] = f.ledger.list_and_prune();
  f.procs->on_probe = nullptr;
  EXPECT_EQ(removed, 0u);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].pid, 2u);
}

TEST(BackgroundTaskLedger, KillForegroundSparesRetainedAndReportsEachOutcome) {
  DataDir data;
  FakeLedger f;
  const auto killable = f.add(10, 1);
  const auto stubborn = f.add(11, 2, false, {.alive = true, .kill_error = "EPERM"});
  f.add(12, 3, false, {.alive = false, .kill_error = "gone"});
  const auto kept = f.add(13, 4, true);
  const auto log = open_log_file(data.logs(), killable.id);
  ASSERT_TRUE(log);
  BackgroundTask with_log = killable;
  with_log.output_path = log->string();
  f.ledger.register_task(with_log);

  const KillReport report = f.ledger.kill_foreground();
  ASSERT_EQ(report.killed.size(), 1u);
  EXPECT_EQ(report.killed[0].id, killable.id);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].id, stubborn.id);
  EXPECT_EQ(report.failed[0].pid, 11u);
  EXPECT_EQ(report.failed[0].error, "EPERM");
  EXPECT_EQ(report.already_exited, 1u);
  EXPECT_EQ(report.retained, 1u);
  EXPECT_EQ(read_file(*log), "");  // a cancelled run writes no kill notes

  const auto left = f.ledger.list();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(f.ledger.get(stubborn.id));
  EXPECT_TRUE(f.ledger.get(kept.id));
  const auto kills = f.procs->kills();
  EXPECT_EQ(std::count(kills.begin(), kills.end(), 13u), 0) << "a retained entry was killed";
}

TEST(BackgroundTaskLedger, KillExpiredAtTheHourIncludingRetained) {
  DataDir data;
  FakeLedger f;
  const std::uint64_t now = 10'000'000;
  const auto old = f.add(1, now - kBackgroundTaskMaxAgeMs, true);
  const auto young = f.add(2, now - kBackgroundTaskMaxAgeMs + 1);
  const auto future = f.add(3, now + 5);
  const auto log = open_log_file(data.logs(), old.id);
  BackgroundTask with_log = old;
  with_log.output_path = log->string();
  f.ledger.register_task(with_log);

  const auto ended = f.ledger.kill_expired(now);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].id, old.id);
  EXPECT_NE(read_file(*log).find("已超过最长存活时限（60 分钟）"), std::string::npos);
  EXPECT_TRUE(f.ledger.get(young.id));
  EXPECT_EQ(f.ledger.get(future.id)->view(now).elapsed_ms, 0u);
}

TEST(BackgroundTaskLedger, KillAllLeavesFailuresAndNotesTheRest) {
  DataDir data;
  FakeLedger f;
  const auto a = f.add(1, 1, true);
  const auto b = f.add(2, 2, false, {.alive = true, .kill_error = "denied"});
  const auto c = f.add(3, 3, false, {.alive = false, .kill_error = "gone"});
  for (const auto* t : {&a, &c}) {
    BackgroundTask with_log = *t;
    with_log.output_path = open_log_file(data.logs(), t->id)->string();
    f.ledger.register_task(with_log);
  }
  const auto ended = f.ledger.kill_all();
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_TRUE(f.ledger.get(b.id));
  EXPECT_NE(read_file(data.logs() / (a.id + ".log")).find("因应用退出"), std::string::npos);
  EXPECT_NE(read_file(data.logs() / (c.id + ".log")).find("已自行退出"), std::string::npos);
}

TEST(BackgroundTaskLedger, KillOneEdgeCases) {
  DataDir data;
  BackgroundTaskRegistry ledger;  // the real process control
  EXPECT_EQ(ledger.kill_one("bg-404").error(), "后台任务 bg-404 不存在或已结束");

  // pid 0: refused, counted as already ended, noted as such.
  const auto log = open_log_file(data.logs(), "bg-1");
  ledger.register_task(BackgroundTask{.id = "bg-1", .pid = 0, .output_path = log->string()});
  const auto zero = ledger.kill_one("bg-1");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->already_exited);
  EXPECT_NE(read_file(*log).find("已自行退出"), std::string::npos);
  EXPECT_FALSE(ledger.get("bg-1"));

  // This program itself: never signalled, the entry stays, every kill path says why.
  const auto self = static_cast<std::uint32_t>(::getpid());
  ledger.register_task(BackgroundTask{.id = "bg-2", .pid = self});
  EXPECT_EQ(ledger.kill_one("bg-2").error(), fmt::format("结束后台任务 bg-2（PID {}）失败: 拒绝终止宿主自身进程", self));
  const KillReport report = ledger.kill_foreground();
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].error, "拒绝终止宿主自身进程");
  EXPECT_TRUE(ledger.get("bg-2"));
  EXPECT_TRUE(ledger.unregister("bg-2"));
}

// The ancestor is a process this test forks, and the kill is tried from that process's child: were the
// check to regress, the signals would end the forked process, never the test runner above this program.
// Each process leads a group of its own, so only the ancestor check can refuse. Exit codes of the child:
// 0 refused with the right text and the ancestor alive, 1 not refused, 2 another text, 3 ancestor gone,
// 4 no start time to name the ancestor by.
TEST(BackgroundTaskLedger, NeverSignalsAnAncestorOfThisProgram) {
  const pid_t ancestor = ::fork();
  ASSERT_NE(ancestor, -1) << std::strerror(errno);
  if (ancestor == 0) {
    ::setpgid(0, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      const pid_t parent = ::getppid();
      const auto ticks = process_start_time(parent);
      if (!ticks) ::_exit(4);
      const ProcessRef ref{static_cast<std::uint32_t>(parent), *ticks};
      const auto killed = kill_process_tree(ref);
      if (killed) ::_exit(1);
      if (killed.error() != "拒绝终止宿主自身进程") ::_exit(2);
      ::_exit(is_process_alive(ref) ? 0 : 3);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    ::_exit(child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }

  // Stopped counts as ended: the kill starts with SIGSTOP. Bounded; what is left is killed, not waited for.
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 6000 && waited == 0; ++i) {
    waited = ::waitpid(ancestor, &status, WNOHANG | WUNTRACED);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited != ancestor || !WIFEXITED(status)) {
    ::kill(-ancestor, SIGKILL);
    ::kill(ancestor, SIGKILL);
    if (waited != ancestor || WIFSTOPPED(status)) ::waitpid(ancestor, &status, 0);
    FAIL() << "the forked ancestor was signalled or never ended (wait status " << status << ")";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the exit codes above";
}

// ---- real process trees -----------------------------------------------------------------------------------

// A shell (leading its own process group) with three sleepers: a child in the shell's group, a child that
// left the group with setsid, and a grandchild under a nested shell outside the group too. The pids of the
// sleepers and of the nested shell are written to files.
struct ShellTree {
  velkor::testing::TempDir dir;
  std::optional<Child> shell;
  std::vector<ProcessRef> sleepers;  // and the nested shell, last

  ShellTree() {
    const std::string script = fmt::format(
        "sleep 300 & echo $! > {0}/a; setsid sleep 300 & echo $! > {0}/b; "
        "setsid sh -c 'echo $$ > {0}/d; sleep 300 & echo $! > {0}/c; wait' & wait",
        dir.path().string());
    auto started = spawn(SpawnOptions{.program = "sh", .args = {"-c", script}});
    if (!started) return;
    shell.emplace(std::move(*started));
    for (const char* name : {"a", "b", "c", "d"}) {
      std::uint32_t pid = 0;
      eventually([&] {
        const std::string text = read_file(dir / name);
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<std::uint32_t>(std::stoul(text));
        return true;
      });
      if (pid == 0) continue;
      // Wait until the program has replaced the forked shell (the start time stays, the name changes).
      const std::string comm = name[0] == 'd' ? "sh\n" : "sleep\n";
      eventually([&] { return read_file(fmt::format("/proc/{}/comm", pid)) == comm; });
      if (auto ticks = process_start_time(static_cast<pid_t>(pid))) sleepers.push_back(ProcessRef{pid, *ticks});
    }
  }
  ~ShellTree() {
    if (shell && !shell->status()) (void)shell->terminate_group(200ms);
    for (const auto& s : sleepers) {
      if (is_process_alive(s)) ::kill(static_cast<pid_t>(s.pid), SIGKILL);
    }
  }
  bool ready() const { return shell && sleepers.size() == 4; }
  ProcessRef shell_ref() const {
    const auto pid = static_cast<std::uint32_t>(shell->pid());
    return ProcessRef{pid, *process_start_time(shell->pid())};
  }
  BackgroundTask task(std::string id) const {
    return BackgroundTask{.id = std::move(id), .tool = "system_shell", .command = "tree",
                          .pid = static_cast<std::uint32_t>(shell->pid()), .started_at_ms = now_ms()};
  }
  bool all_gone() {
    if (shell) (void)shell->try_wait();
    return !is_process_alive(shell_ref_or_empty()) &&
           std::none_of(sleepers.begin(), sleepers.end(), [](const ProcessRef& s) { return is_process_alive(s); });
  }
  ProcessRef shell_ref_or_empty() const {
    if (!shell) return {};
    auto ticks = process_start_time(shell->pid());
    return ticks ? ProcessRef{static_cast<std::uint32_t>(shell->pid()), *ticks} : ProcessRef{};
  }
};

TEST(BackgroundTaskProcesses, KillOneEndsTheWholeTree) {
  DataDir data;
  ShellTree tree;
  ASSERT_TRUE(tree.ready());
  BackgroundTaskRegistry ledger;
  BackgroundTask task = tree.task(ledger.next_task_id());
  task.output_path = open_log_file(data.logs(), task.id)->string();
  ledger.register_task(task);
  ASSERT_TRUE(ledger.get(task.id)->start_ticks);
  EXPECT_EQ(ledger.list().size(), 1u);

  const auto outcome = ledger.kill_one(task.id);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->already_exited);
  EXPECT_TRUE(eventually([&] { return tree.all_gone(); })) << "a process of the tree survived a reported kill";
  EXPECT_NE(read_file(*task.output_path).find("已被用户在「后台任务」面板中手动结束"), std::string::npos);
  EXPECT_FALSE(ledger.get(task.id));
}

TEST(BackgroundTaskProcesses, KillAllAndForegroundEndTheirTrees) {
  DataDir data;
  ShellTree first;
  ShellTree second;
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  BackgroundTaskRegistry ledger;
  BackgroundTask kept = second.task("bg-2");
  kept.retain = true;
  ledger.register_task(first.task("bg-1"));
  ledger.register_task(kept);

  const KillReport report = ledger.kill_foreground();
  EXPECT_EQ(report.killed.size(), 1u);
  EXPECT_EQ(report.retained, 1u);
  EXPECT_TRUE(eventually([&] { return first.all_gone(); }));
  EXPECT_FALSE(second.all_gone()) << "the retained tree was touched";

  EXPECT_EQ(ledger.kill_all().size(), 1u);
  EXPECT_TRUE(eventually([&] { return second.all_gone(); }));
  EXPECT_TRUE(ledger.list().empty());
}

TEST(BackgroundTaskProcesses, AReusedPidIsLeftAlone) {
  DataDir data;
  auto sleeper = spawn(SpawnOptions{.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(sleeper);
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  const auto ticks = process_start_time(sleeper->pid());
  ASSERT_TRUE(ticks);

  // The ledger remembers a different process under this pid: the one it started has long gone.
  BackgroundTaskRegistry ledger;
  const auto log = open_log_file(data.logs(), "bg-1");
  ledger.register_task(BackgroundTask{.id = "bg-1", .pid = pid, .output_path = log->string(), .start_ticks = *ticks + 1});
  const auto outcome = ledger.kill_one("bg-1");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->already_exited);
  EXPECT_NE(read_file(*log).find("已自行退出"), std::string::npos);
  EXPECT_TRUE(is_process_alive(ProcessRef{pid, *ticks}));
  EXPECT_FALSE(sleeper->try_wait().value_or(std::nullopt).has_value()) << "the other process was signalled";

  // Listing treats it as ended too; kill_all leaves it running.
  ledger.register_task(BackgroundTask{.id = "bg-2", .pid = pid, .start_ticks = *ticks + 1});
  EXPECT_TRUE(ledger.list().empty());
  ledger.register_task(BackgroundTask{.id = "bg-3", .pid = pid, .start_ticks = *ticks + 1});
  (void)ledger.kill_all();
  EXPECT_TRUE(is_process_alive(ProcessRef{pid, *ticks}));
  (void)sleeper->terminate_group(200ms);
}

TEST(BackgroundTaskProcesses, AnExitedShellIsPrunedAndNotReportedKilled) {
  DataDir data;
  auto shell = spawn(SpawnOptions{.program = "sh", .args = {"-c", "exit 0"}});
  ASSERT_TRUE(shell);
  BackgroundTaskRegistry ledger;
  ledger.register_task(BackgroundTask{.id = "bg-1", .pid = static_cast<std::uint32_t>(shell->pid())});
  // Exited but not yet reaped: a zombie counts as ended.
  ASSERT_TRUE(eventually([&] { return !ledger.process_control().is_alive(ProcessRef{
                                           static_cast<std::uint32_t>(shell->pid()), ledger.get("bg-1")->start_ticks}); }));
  const auto outcome = ledger.kill_one("bg-1");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->already_exited);
  ledger.register_task(BackgroundTask{.id = "bg-2", .pid = static_cast<std::uint32_t>(shell->pid())});
  EXPECT_EQ(ledger.prune_dead(), 1u);
  (void)shell->wait_for(5s);
}

TEST(BackgroundTaskWatchdog, EndsAnExpiredTreeOnTheFakeClock) {
  DataDir data;
  ShellTree tree;
  ASSERT_TRUE(tree.ready());
  velkor::testing::FakeClock clock;
  BackgroundTaskRegistry ledger;
  BackgroundTask task = tree.task("bg-1");
  task.started_at_ms = now_ms(clock);
  task.retain = true;
  task.output_path = open_log_file(data.logs(), task.id)->string();
  ledger.register_task(task);

  BackgroundTaskWatchdog watchdog(ledger, clock);
  ASSERT_TRUE(watchdog.start());
  EXPECT_TRUE(watchdog.start());  // a second start starts nothing
  EXPECT_TRUE(eventually([&] { return !ledger.get("bg-1"); }, 30s));
  watchdog.stop();
  EXPECT_FALSE(watchdog.running());
  // One pass every 60 s: the entry went at the pass where it turned one hour old, not before.
  EXPECT_GE(clock.total_slept(), std::chrono::milliseconds(kBackgroundTaskMaxAgeMs));
  EXPECT_TRUE(eventually([&] { return tree.all_gone(); }));
  EXPECT_NE(read_file(*task.output_path).find("已超过最长存活时限（60 分钟）"), std::string::npos);
}

TEST(BackgroundTaskWatchdog, APassLogsWhatItKilledFailedAndPruned) {
  velkor::testing::FakeClock clock;
  FakeLedger f;
  const std::uint64_t now = now_ms(clock);
  const auto first = f.add(1, now - kBackgroundTaskMaxAgeMs);
  const auto second = f.add(2, now - kBackgroundTaskMaxAgeMs - 5, true);
  const auto stuck = f.add(3, now - kBackgroundTaskMaxAgeMs, false, {.alive = true, .kill_error = "EPERM"});
  f.add(4, now - 10, false, {.alive = false});
  const auto young = f.add(5, now - 10);

  BackgroundTaskWatchdog watchdog(f.ledger, clock);
  LogCapture logs(&clock);
  watchdog.run_pass();

  const auto warnings = logs.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  // The ids come in the ledger's own order.
  const std::string head = "[BG] 看门狗强杀超期任务 2 个（最长存活 3600s）：";
  EXPECT_TRUE(warnings[0] == head + fmt::format("[\"{}\", \"{}\"]", first.id, second.id) ||
              warnings[0] == head + fmt::format("[\"{}\", \"{}\"]", second.id, first.id))
      << warnings[0];
  EXPECT_EQ(logs.messages("ERROR"), std::vector<std::string>{fmt::format("[BG] 终止失败 {} (PID 3): EPERM", stuck.id)});
  EXPECT_EQ(logs.messages("INFO"), std::vector<std::string>{"[BG] 看门狗清理已自行退出的条目 1 个"});

  const auto left = f.ledger.list();
  ASSERT_EQ(left.size(), 2u) << "the failed kill stays for the next pass, the young entry is untouched";
  EXPECT_TRUE(f.ledger.get(stuck.id));
  EXPECT_TRUE(f.ledger.get(young.id));
}

// A service thread must outlive a failing pass: the failure is logged and the next pass runs.
TEST(BackgroundTaskWatchdog, AThrowingPassIsLoggedAndTheThreadGoesOn) {
  velkor::testing::FakeClock clock;
  FakeLedger f;
  std::atomic<int> probes{0};
  f.procs->on_probe = [&] {
    if (++probes <= 2) throw std::runtime_error("proc table unreadable");
  };
  const auto ended = f.add(7, now_ms(clock), false, {.alive = false});

  LogCapture logs(&clock);
  BackgroundTaskWatchdog watchdog(f.ledger, clock);
  ASSERT_TRUE(watchdog.start());
  EXPECT_TRUE(eventually([&] { return !f.ledger.get(ended.id); }, 30s)) << "a later pass pruned the ended entry";
  watchdog.stop();
  const auto errors = logs.messages("ERROR");
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors.front(), "[BG] 看门狗本轮检查失败（下一轮照常进行）: proc table unreadable");
}

TEST(BackgroundTaskWatchdog, StopWakesAWaitingThread) {
  BackgroundTaskRegistry ledger;
  BackgroundTaskWatchdog watchdog(ledger, system_clock());
  ASSERT_TRUE(watchdog.start());
  EXPECT_TRUE(watchdog.running());
  watchdog.stop();  // returns without waiting out the 60 s
  EXPECT_FALSE(watchdog.running());
  ASSERT_TRUE(watchdog.start());  // and can start again
  watchdog.stop();
}

// ---- frontend commands ------------------------------------------------------------------------------------

TEST(BackgroundTaskCommands, ListAndCount) {
  FakeLedger f;
  CommandRegistry commands;
  register_background_task_commands(commands, f.ledger);
  EXPECT_EQ(commands.invoke("list_background_tasks", Json::object()).value(), Json::array());
  EXPECT_EQ(commands.invoke("count_retained_background_tasks", Json::object()).value(), 0);

  const std::uint64_t now = now_ms();
  f.add(5, now - 1000, true);
  BackgroundTask later{.id = "bg-9", .tool = "system_shell", .command = "echo \"hi\"", .pid = 6,
                       .started_at_ms = now + 60'000, .output_path = "/tmp/bg-9.log"};
  f.procs->add(6);
  f.ledger.register_task(later);
  f.add(7, now - 5);
  f.procs->set_alive(7, false);

  const Json list = commands.invoke("list_background_tasks", Json::object()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "bg-1");
  EXPECT_GE(list[0]["elapsed_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(list[0]["output_path"], nullptr);
  // A start later than now shows elapsed 0; keys in the frontend's order.
  EXPECT_EQ(dump_compact(list[1]),
            fmt::format(R"({{"id":"bg-9","tool":"system_shell","command":"echo \"hi\"","pid":6,"started_at_ms":{},)"
                        R"("elapsed_ms":0,"retain":false,"output_path":"/tmp/bg-9.log"}})",
                        now + 60'000));
  EXPECT_EQ(commands.invoke("count_retained_background_tasks", Json::object()).value(), 1);
}

}  // namespace
}  // namespace velkor::tools
