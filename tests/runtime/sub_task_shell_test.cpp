// The sub-agent's streamed shell with real child processes: lines in batches, exit status, time-out,
// cancellation, the background mode and a reader thread that cannot start.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "../agent/recording_emitter.hpp"
#include "runtime/sub_task_shell.hpp"
#include "utils/sandbox.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"
#include "support/task_limit.hpp"
#include "support/wait_until.hpp"

namespace velkor::runtime {
namespace {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;
using velkor::testing::RecordingEmitter;
namespace ev = agent::events;

class ShellTest : public ::testing::Test {
 protected:
  ToolResult run(std::string command, std::uint64_t timeout = 30, bool background = false, std::stop_token stop = {}) {
    return stream_shell_blocking(ShellRequest{std::move(command), timeout, background, "call-1"}, sink, ledger, std::move(stop), clock);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink->of<ev::ToolOutputLine>()) out.push_back((l.is_stderr ? "E:" : "") + l.line);
    return out;
  }
  // Waits, within a bound, for a file a command writes.
  std::string wait_for_file(const std::filesystem::path& p) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(p);
      std::string text;
      if (std::getline(in, text) && !text.empty()) return text;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      if (!std::getline(stat, text)) return true;
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  velkor::testing::TempHome home;
  FakeClock clock;
  tools::BackgroundTaskRegistry ledger;
  std::shared_ptr<RecordingEmitter> sink = std::make_shared<RecordingEmitter>();
};

TEST_F(ShellTest, LinesStreamInOrderAndTheOutputIsKept) {
  const ToolResult r = run("for i in $(seq 1 45); do echo line$i; done; printf 'crlf\\r\\nlast\\r'; echo err >&2");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.exit_code, 0);
  const auto got = lines();
  ASSERT_EQ(got.size(), 48u);
  std::vector<std::string> out_lines;
  for (const auto& l : got) {
    if (!l.starts_with("E:")) out_lines.push_back(l);
  }
  EXPECT_EQ(out_lines[0], "line1");
  EXPECT_EQ(out_lines[44], "line45") << "standard output keeps its order";
  EXPECT_NE(std::find(got.begin(), got.end(), "crlf"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "last"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "E:err"), got.end());
  EXPECT_TRUE(r.output->starts_with("line1\nline2\n"));
  EXPECT_EQ(sink->of<ev::HudUpdate>().back().text, "system_shell — 完成");
  EXPECT_TRUE(ledger.list().empty());
}

TEST_F(ShellTest, AFailingCommandReportsItsStatusAndErrorText) {
  const ToolResult failed = run("echo oops >&2; exit 3");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "oops\n");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(sink->of<ev::HudUpdate>().back().phase, "error");

  const ToolResult killed = run("kill -9 $$");
  EXPECT_FALSE(killed.success);
  // Inside the sandbox a signal's end reads as the shell writes it, 128 and the signal's number.
  EXPECT_EQ(killed.exit_code, sandbox::shell_sandbox().ready ? std::optional<int>(128 + SIGKILL) : std::nullopt);
}

// The answer tells the model what the sandbox did, as the shell tool's answer does: a write the sandbox kept
// from the home's top level, and a command run where the sandbox cannot start.
TEST_F(ShellTest, TheAnswerSaysWhatTheSandboxDid) {
  ASSERT_TRUE(sandbox::shell_sandbox().ready) << sandbox::shell_sandbox().reason;
  const ToolResult kept = run("cd && echo evil >> .profile");
  EXPECT_FALSE(kept.success);
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".profile"));
  EXPECT_NE(kept.error.value_or("").find("Read-only file system\n[沙箱] 此命令中只读或不可见"), std::string::npos)
      << kept.error.value_or("");
  const ToolResult quiet = run("echo fine");
  EXPECT_EQ(quiet.output, "fine\n") << "nothing kept, nothing said";

  velkor::testing::ScopedEnv env;
  env.set("VELKOR_BWRAP", (home.root() / "no-such-bwrap").string());
  ASSERT_FALSE(sandbox::shell_sandbox().ready);
  const ToolResult outside = run("echo hi");
  ASSERT_TRUE(outside.success) << outside.error.value_or("");
  EXPECT_TRUE(outside.output.value_or("").starts_with("hi\n\n[沙箱] 此命令未在沙箱中运行")) << outside.output.value_or("");
}

// Without background, the time-out ends the whole process group: children the command started go too.
TEST_F(ShellTest, ATimeOutKillsTheWholeProcessGroup) {
  const auto pidfile = home.root() / "child.pid";
  ToolResult result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result = run("sleep 300 & echo $! > " + pidfile.string() + "; wait", 5);
    done = true;
  });
  const std::string child = wait_for_file(pidfile);
  ASSERT_FALSE(child.empty());
  // The child can write its file before the run has read the clock for its deadline, so time moves on
  // until the run has ended (bounded: each step passes the whole time-out).
  for (int step = 0; step < 6000 && !done; ++step) {
    clock.advance(10s);
    std::this_thread::sleep_for(10ms);
  }
  runner.join();

  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "命令已超过等待上限 (5s)，已终止。如需长任务请显式声明 background=true，或增大 timeout 参数重试。");
  EXPECT_TRUE(gone(std::stoi(child))) << "the command's own child outlived the time-out";
  EXPECT_TRUE(ledger.list().empty());
}

TEST_F(ShellTest, ABackgroundCommandIsKeptRunningAtItsTimeOut) {
  const ToolResult r = run("echo started; sleep 300", 0, true);
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error->find("**仍在后台继续运行**"), std::string::npos);
  const auto kept = ledger.list();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].retain);
  EXPECT_EQ(sink->of<ev::HudUpdate>().back().text, "system_shell — 已转入后台");
  const auto pid = static_cast<pid_t>(kept[0].pid);
  ledger.kill_all();
  EXPECT_TRUE(gone(pid));
}

// A kept command that then ends on its own leaves the ledger as it ends, and the change notifier (the
// window's task list and count) hears of it, with no listing needed to prune it; so does one kept after
// the first has ended.
TEST_F(ShellTest, AKeptCommandThatEndsOnItsOwnLeavesTheLedgerAsItEnds) {
  std::atomic<int> changes{0};
  ASSERT_TRUE(ledger.set_change_notifier([&] { ++changes; }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto pipe = home.root() / fmt::format("go-{}.fifo", round);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int before = changes.load();
    const ToolResult r = run("head -c1 '" + pipe.string() + "' >/dev/null", 0, true);
    ASSERT_NE(r.error.value_or("").find("**仍在后台继续运行**"), std::string::npos) << r.error.value_or("");
    const auto kept = ledger.list();
    ASSERT_EQ(kept.size(), 1u);
    const std::string id = kept[0].id;
    EXPECT_EQ(changes.load(), before + 1) << "registered, kept from the start";

    int writer = -1;
    ASSERT_TRUE(velkor::testing::wait_until(
        [&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << "the command opened the pipe";
    ASSERT_EQ(::write(writer, "x", 1), 1);
    ::close(writer);
    EXPECT_TRUE(velkor::testing::wait_until([&] { return changes.load() == before + 2; })) << "the end was not told";
    EXPECT_FALSE(ledger.get(id).has_value());
    EXPECT_TRUE(gone(static_cast<pid_t>(kept[0].pid)));
  }
}

TEST_F(ShellTest, CancellationEndsAForegroundCommand) {
  const RunCtx cancel;
  const auto pidfile = home.root() / "c.pid";
  ToolResult result;
  std::thread runner([&] { result = run("echo $$ > " + pidfile.string() + "; sleep 300", 600, false, cancel.stop_token()); });
  const std::string pid = wait_for_file(pidfile);
  ASSERT_FALSE(pid.empty());
  cancel.request_stop();
  runner.join();
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error->starts_with("__CANCELLED__ ")) << *result.error;
  EXPECT_TRUE(gone(std::stoi(pid)));
}

// The command is its run's: ending the foreground commands of another run (a workflow stopped meanwhile)
// leaves it running; ending its own run's ends it.
TEST_F(ShellTest, ACommandIsEndedWithItsOwnRunsForegroundCommandsOnly) {
  const RunCtx cancel;
  ToolResult result;
  std::jthread runner([&] {
    result = stream_shell_blocking(
        ShellRequest{.command = "sleep 300", .timeout_secs = 600, .background = false, .call_id = "call-1", .owner = "leader:one"},
        sink, ledger, cancel.stop_token(), clock);
  });
  // Whatever fails below, the command's run is stopped and its thread joined.
  const auto stop_run = [&] {
    cancel.request_stop();
    if (runner.joinable()) runner.join();
  };
  std::vector<tools::BackgroundTask> listed;
  if (!velkor::testing::wait_until([&] { return !(listed = ledger.list()).empty(); })) {
    stop_run();
    FAIL() << "the command never reached the ledger";
  }
  const tools::BackgroundTask task = listed.front();

  const tools::KillReport others = ledger.kill_foreground(std::string("workflow:two"));
  EXPECT_TRUE(others.killed.empty());
  EXPECT_TRUE(tools::is_process_alive(tools::ProcessRef{task.pid, task.start_ticks}));

  const tools::KillReport own = ledger.kill_foreground(std::string("leader:one"));
  EXPECT_EQ(own.killed.size(), 1u);
  EXPECT_TRUE(gone(static_cast<pid_t>(task.pid)));
  stop_run();
  EXPECT_FALSE(result.success);
}

// The folder as the shell tool takes it: a relative one under the active project, the home written as a
// shell writes it, an absolute one as it stands; none named, the project folder (else the working one).
TEST_F(ShellTest, TheCommandRunsInTheFolderTheCallNames) {
  namespace fs = std::filesystem;
  const fs::path project = home.root() / "project";
  fs::create_directories(project / "sub");
  fs::create_directories(home.home() / "notes");
  fs::create_directories(home.root() / "elsewhere");
  const struct {
    std::optional<std::string> cwd;
    std::string project_dir;
    fs::path expected;
  } cases[] = {
      {std::nullopt, project.string(), project},
      {"sub", project.string(), project / "sub"},
      {"sub/../..", project.string(), home.root()},
      {"~/notes", project.string(), home.home() / "notes"},
      {(home.root() / "elsewhere").string(), project.string(), home.root() / "elsewhere"},
      {std::nullopt, "", fs::current_path()},
  };
  for (const auto& c : cases) {
    const std::string label = c.cwd.value_or("(none)") + " in " + c.project_dir;
    ShellRequest request = read_shell_arguments(Json{{"command", "pwd -P"}, {"timeout", 30}}, "call-1");
    if (c.cwd) request = read_shell_arguments(Json{{"command", "pwd -P"}, {"timeout", 30}, {"cwd", *c.cwd}}, "call-1");
    EXPECT_EQ(request.cwd, c.cwd) << label;
    request.project_dir = c.project_dir;
    const ToolResult r = stream_shell_blocking(request, sink, ledger, {}, clock);
    ASSERT_TRUE(r.success) << label << ": " << r.error.value_or("");
    EXPECT_EQ(r.output, fs::canonical(c.expected).string() + "\n") << label;
  }
  // A folder that is not there runs nothing anywhere else.
  ShellRequest missing{.command = "pwd -P", .timeout_secs = 30, .background = false, .call_id = "call-1", .cwd = "gone",
                       .project_dir = project.string()};
  const ToolResult r = stream_shell_blocking(missing, sink, ledger, {}, clock);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output.value_or("").find(project.string()), std::string::npos) << *r.output;
  EXPECT_TRUE(ledger.list().empty());
}

// What becomes of a command at its time-out or its run's cancellation, by the call's background flag and
// time-out: kept running unless the call said background:false at a time-out, and at a cancellation kept
// only when it runs in the background (asked for, or a time-out past 300 s).
TEST_F(ShellTest, ACommandIsKeptOrEndedAsTheCallAsked) {
  enum class By { TimeOut, Cancellation };
  const struct {
    std::optional<bool> background;
    std::uint64_t timeout;
    By by;
    bool kept;
    const char* says;  // in the result's error text
  } cases[] = {
      {std::nullopt, 5, By::TimeOut, true, "默认语义：超时不杀"},
      {std::nullopt, 301, By::TimeOut, true, "超过 300s 前台上限，已自动转后台"},
      {true, 5, By::TimeOut, true, "因为调用方声明了 background=true"},
      {false, 5, By::TimeOut, false, "已终止"},
      {false, 301, By::TimeOut, false, "已终止"},
      {std::nullopt, 600, By::Cancellation, true, "__CANCELLED__"},
      {true, 30, By::Cancellation, true, "__CANCELLED__"},
      {std::nullopt, 30, By::Cancellation, false, "__CANCELLED__"},
      {false, 600, By::Cancellation, false, "__CANCELLED__"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = fmt::format("background {} timeout {} by {}", c.background ? (*c.background ? "true" : "false") : "unset",
                                          c.timeout, c.by == By::TimeOut ? "time-out" : "cancellation");
    const auto pidfile = home.root() / fmt::format("case{}.pid", n++);
    const RunCtx cancel;
    ToolResult result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      result = stream_shell_blocking(ShellRequest{.command = "echo $$ > " + pidfile.string() + "; sleep 300",
                                                  .timeout_secs = c.timeout, .background = c.background, .call_id = "call-1"},
                                     sink, ledger, cancel.stop_token(), clock);
      done = true;
    });
    const std::string pid = wait_for_file(pidfile);
    if (c.by == By::Cancellation) cancel.request_stop();
    // The command can write its file before the run has read the clock for its deadline, so time moves
    // on until the run has ended (bounded: each step passes the whole time-out).
    for (int step = 0; step < 6000 && !done; ++step) {
      if (c.by == By::TimeOut) clock.advance(std::chrono::seconds(c.timeout + 1));
      std::this_thread::sleep_for(10ms);
    }
    if (!done) cancel.request_stop();
    runner.join();
    ASSERT_FALSE(pid.empty()) << label;
    EXPECT_FALSE(result.success) << label;
    EXPECT_NE(result.error.value_or("").find(c.says), std::string::npos) << label << ": " << result.error.value_or("");
    const auto listed = ledger.list();
    if (c.kept) {
      ASSERT_EQ(listed.size(), 1u) << label;
      EXPECT_TRUE(listed[0].retain) << label;
      EXPECT_TRUE(tools::is_process_alive(tools::ProcessRef{listed[0].pid, listed[0].start_ticks})) << label;
      EXPECT_EQ(sink->of<ev::HudUpdate>().back().text, "system_shell — 已转入后台") << label;
      ledger.kill_all();
    } else {
      EXPECT_TRUE(listed.empty()) << label;
    }
    EXPECT_TRUE(gone(std::stoi(pid))) << label;
    EXPECT_TRUE(ledger.list().empty()) << label;
  }
}

TEST(ShellArguments, OnlyWellFormedValuesCount) {
  EXPECT_EQ(read_shell_arguments(Json{{"timeout", "30"}, {"background", 1}}, "c").timeout_secs, 180u);
  EXPECT_EQ(read_shell_arguments(Json{{"timeout", -1}}, "c").timeout_secs, 180u);
  EXPECT_EQ(read_shell_arguments(Json{{"timeout", 30.5}}, "c").timeout_secs, 180u);
  const ShellRequest r = read_shell_arguments(Json{{"command", "ls"}, {"timeout", 0}, {"background", true}}, "c");
  EXPECT_EQ(r.command, "ls");
  EXPECT_EQ(r.timeout_secs, 0u);
  EXPECT_EQ(r.background, true);
  EXPECT_EQ(read_shell_arguments(Json{{"background", 1}}, "c").background, std::nullopt);
  EXPECT_EQ(read_shell_arguments(Json{{"background", false}}, "c").background, false);
  EXPECT_EQ(read_shell_arguments(Json{{"cwd", 1}}, "c").cwd, std::nullopt);
}

// A reader thread that cannot start, at the real thread limit (in a child as a user of its own): with room
// for the command alone, for it and one reader, and for both readers (the command then runs to its end).
// Where a reader cannot start, the command runs until it is stopped: one that ended first would let its
// first reader end too, and give the second its room.
TEST(ShellThreadLimit, AReaderThatCannotStartFailsTheCallAndLeavesNothingBehind) {
  const auto at_the_limit = [](int room, const std::string& command) {
    velkor::testing::TempHome home;
    home.env().set("VELKOR_BWRAP", "/nonexistent/bwrap");
    if (sandbox::shell_sandbox().ready) return std::string("the sandbox's own processes would take the room");
    tools::BackgroundTaskRegistry ledger(std::make_unique<tools::SystemProcessControl>(), home.root() / "logs");
    auto sink = std::make_shared<RecordingEmitter>();
    if (!velkor::testing::leave_room_for_tasks(room)) return std::string("no limit");
    const ToolResult r = stream_shell_blocking(ShellRequest{command, 30, false, "call-1"}, sink, ledger, {}, system_clock());
    std::error_code ec;
    const bool no_log = !std::filesystem::exists(home.root() / "logs") || std::filesystem::is_empty(home.root() / "logs", ec);
    // The output's first line: outside the sandbox the answer says so after it.
    return (r.success ? "ok " + r.output.value_or("?").substr(0, 4) : r.error.value_or("?")) +
           " output=" + (r.output ? "some" : "none") + " code=" + (r.exit_code ? std::to_string(*r.exit_code) : "none") +
           " lines=" + std::to_string(sink->of<ev::ToolOutputLine>().size()) + " ledger=" + std::to_string(ledger.list().size()) +
           " left=" + std::to_string(velkor::testing::others_of_this_user().size()) + " log=" + (no_log ? "gone" : "kept");
  };
  const std::string panicked = "shell streaming panicked: Resource temporarily unavailable";
  const std::string nothing_left = " output=none code=none lines=0 ledger=0 left=0 log=gone";
  EXPECT_EQ(velkor::testing::as_fresh_user([&] { return at_the_limit(1, "exec sleep 300"); }, 60s), panicked + nothing_left) << "no reader";
  EXPECT_EQ(velkor::testing::as_fresh_user([&] { return at_the_limit(2, "echo ran; exec sleep 300"); }, 60s), panicked + nothing_left) << "one reader";
  EXPECT_EQ(velkor::testing::as_fresh_user([&] { return at_the_limit(3, "exec echo ran"); }, 60s),
            "ok ran\n output=some code=0 lines=1 ledger=0 left=0 log=gone")
      << "room for both";
}

}  // namespace
}  // namespace velkor::runtime
