#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "file_tools/shell_tool.hpp"
#include "file_tools_fixture.hpp"
#include "tools/background_processes.hpp"
#include "utils/cancel.hpp"

namespace velkor::file_tools::testing {
namespace {

class ShellTool : public FileToolsTest {
 protected:
  ShellTool() { services_.shell.poll = std::chrono::milliseconds(20); }

  ToolOutcome run(const Json& args, const tools::ToolCtx& ctx = {}) {
    if (!runs_) runs_ = std::make_unique<ShellRuns>(services_);
    return runs_->run(ShellRequest::from_params(args), ctx);
  }
  // The pid file a command writes, once it is there.
  static std::optional<pid_t> wait_for_pid(const fs::path& file) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  static bool gone(pid_t pid) {
    // A killed grandchild is reaped by init; a zombie has ended too.
    for (int i = 0; i < 2000; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string skip, state;
      if (stat >> skip >> skip >> state && state == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void TearDown() override {
    services_.ledger->kill_all();
    runs_.reset();
  }

  std::unique_ptr<ShellRuns> runs_;
};

TEST_F(ShellTool, RequestFromArguments) {
  struct Case {
    Json args;
    std::uint64_t timeout;
    bool background, automatic, kill;
  };
  const Case cases[] = {
      {{{"command", "x"}}, 180, false, false, false},
      {{{"command", "x"}, {"timeout", 600}}, 600, true, true, false},
      {{{"command", "x"}, {"timeout", 600}, {"background", false}}, 600, false, false, true},
      {{{"command", "x"}, {"background", true}}, 180, true, false, false},
      {{{"command", "x"}, {"timeout", -5}}, 180, false, false, false},
      {{{"command", "x"}, {"timeout", 2.5}}, 180, false, false, false},
      {{{"command", "x"}, {"background", "false"}}, 180, false, false, false},
  };
  for (const Case& c : cases) {
    const auto r = ShellRequest::from_params(c.args);
    EXPECT_EQ(r.timeout, c.timeout) << c.args;
    EXPECT_EQ(r.run_in_background, c.background) << c.args;
    EXPECT_EQ(r.auto_background, c.automatic) << c.args;
    EXPECT_EQ(r.kill_on_timeout, c.kill) << c.args;
  }
}

TEST_F(ShellTool, ExitsAndStreams) {
  auto failed = run({{"command", "exit 3"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (ToolResult{.success = false, .output = "", .error = "", .exit_code = 3}));
  auto both = run({{"command", "echo out; echo err >&2"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (ToolResult{.success = true, .output = "out\n", .error = std::nullopt, .exit_code = 0}));
  auto err = run({{"command", "echo o; echo e >&2; exit 1"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->output, "o\n");
  EXPECT_EQ(err->error, "e\n");
  auto signalled = run({{"command", "kill -9 $$"}});
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->exit_code.has_value());
  EXPECT_TRUE(services_.ledger->list().empty());
}

TEST_F(ShellTool, RunsInTheWorkRootOrTheGivenFolder) {
  fs::create_directory(root() / "sub");
  EXPECT_EQ(run({{"command", "pwd"}})->output, root().string() + "\n");
  EXPECT_EQ(run({{"command", "pwd"}, {"cwd", "sub"}})->output, (root() / "sub").string() + "\n");
  auto missing = run({{"command", "pwd"}, {"cwd", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("shell failed: ")) << missing.error();
  EXPECT_TRUE(services_.ledger->list().empty());
}

TEST_F(ShellTool, ATimeOutWithBackgroundFalseKillsTheWholeGroup) {
  const fs::path pids = root() / "pids";
  auto r = run({{"command", "sleep 300 & echo $! > " + pids.string() + "; wait"}, {"timeout", 1}, {"background", false}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "命令已超过等待上限 (1s)，已终止（含子孙进程）。\n如需长时间运行：显式声明 background=true（超时后转入后台、由系统兜底），或增大 timeout 参数后重试。");
  const auto grandchild = wait_for_pid(pids);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(gone(*grandchild));
  EXPECT_TRUE(services_.ledger->list().empty());
}

TEST_F(ShellTool, ATimeOutByDefaultHandsTheCommandToTheBackground) {
  auto r = run({{"command", "echo started; exec sleep 300"}, {"timeout", 1}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_FALSE(r->exit_code);
  const auto tasks = services_.ledger->list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].retain);
  ASSERT_TRUE(tasks[0].output_path);
  const std::string expected = "命令已超过等待上限 (1s)，**仍在后台继续运行**（未终止，（默认语义：超时不杀，进程转入后台））。\n进程 PID " +
                               std::to_string(tasks[0].pid) + "（任务 " + tasks[0].id + "）已登记为保留的后台任务。\n输出持续追加到：" +
                               *tasks[0].output_path;
  EXPECT_TRUE(r->error->starts_with(expected)) << *r->error;
  // The output reaches the log while the command runs.
  std::string log;
  for (int i = 0; i < 2000 && log.empty(); ++i) {
    log = slurp(*tasks[0].output_path);
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log, "started\n");
  EXPECT_TRUE(tools::is_process_alive(tools::ProcessRef{tasks[0].pid, tasks[0].start_ticks}));
}

TEST_F(ShellTool, CancellationKillsAForegroundRunAndSparesABackgroundOne) {
  StopSource stop;
  tools::ToolCtx ctx;
  ctx.stop = stop.token();
  std::thread canceller([&] {
    for (int i = 0; i < 4000 && services_.ledger->list().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto killed = run({{"command", "sleep 300"}}, ctx);
  canceller.join();
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->error->starts_with("__CANCELLED__ ")) << *killed->error;
  EXPECT_NE(killed->error->find("已被终止"), std::string::npos);
  EXPECT_TRUE(services_.ledger->list().empty());

  StopSource stop2;
  ctx.stop = stop2.token();
  std::thread canceller2([&] {
    for (int i = 0; i < 4000 && services_.ledger->list().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop2.request_stop();
  });
  auto kept = run({{"command", "sleep 300"}, {"background", true}}, ctx);
  canceller2.join();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->error->find("被**显式声明为后台保留**"), std::string::npos);
  const auto tasks = services_.ledger->list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].retain);
}

TEST_F(ShellTool, AnswersStopAtTheBufferCapAndACommandLeftRunningDoesNotHoldTheCall) {
  services_.shell.buffer_cap = 1000;
  auto big = run({{"command", "head -c 100000 /dev/zero | tr '\\0' a"}});
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->output);
  EXPECT_TRUE(big->output->starts_with(std::string(1000, 'a')));
  EXPECT_LT(big->output->size(), 1200u);
  // The background child keeps the pipe open; the call still answers once the shell exits.
  const fs::path pids = root() / "bg.pid";
  auto quick = run({{"command", "sleep 300 & echo $! > " + pids.string() + "; echo done"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->output, "done\n");
  if (auto pid = wait_for_pid(pids)) ::kill(*pid, SIGKILL);
}

}  // namespace
}  // namespace velkor::file_tools::testing
