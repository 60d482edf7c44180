#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "file_tools/shell_tool.hpp"
#include "file_tools_fixture.hpp"
#include "tools/background_processes.hpp"
#include "utils/cancel.hpp"
#include "utils/process.hpp"
#include "utils/sandbox.hpp"
#include "support/task_limit.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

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
  EXPECT_FALSE(signalled->success);
  // The sandbox passes a signal's end on as the shell does, as 128 and the signal's number; without it the
  // shell's own end shows as no exit code at all.
  if (sandbox::shell_sandbox().ready) {
    EXPECT_EQ(signalled->exit_code, 128 + SIGKILL);
  } else {
    EXPECT_FALSE(signalled->exit_code.has_value());
  }
  EXPECT_TRUE(services_.ledger->list().empty());
}

TEST_F(ShellTool, RunsInTheWorkRootOrTheGivenFolder) {
  fs::create_directory(root() / "sub");
  EXPECT_EQ(run({{"command", "pwd"}})->output, root().string() + "\n");
  EXPECT_EQ(run({{"command", "pwd"}, {"cwd", "sub"}})->output, (root() / "sub").string() + "\n");
  // A folder the command cannot start in is named as the cause, not read as a missing shell.
  write("plain.txt", "x");
  const std::pair<const char*, const char*> unusable[] = {{"nope", "No such file or directory"},
                                                          {"plain.txt", "Not a directory"}};
  for (const auto& [cwd, why] : unusable) {
    auto refused = run({{"command", "pwd"}, {"cwd", cwd}});
    ASSERT_FALSE(refused) << cwd;
    EXPECT_TRUE(refused.error().starts_with("shell failed: ")) << refused.error();
    EXPECT_NE(refused.error().find(fmt::format("cannot enter the working directory {}: {}", (root() / cwd).string(), why)),
              std::string::npos)
        << refused.error();
  }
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

// The log of a command handed to the background stays for the model to read, also after the program has
// ended it on quitting; the commands of the next start write logs of their own and leave it as it was.
TEST_F(ShellTool, ALogKeptFromAnEarlierStartIsNotTakenByTheNextCommands) {
  auto kept = run({{"command", "echo first; exec sleep 300"}, {"timeout", 1}});
  ASSERT_TRUE(kept);
  auto tasks = services_.ledger->list();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(tasks[0].output_path);
  const fs::path earlier = *tasks[0].output_path;
  ASSERT_TRUE(velkor::testing::wait_until([&] { return slurp(earlier) == "first\n"; }));
  services_.ledger->kill_all();  // as the program does when it quits
  const std::string left = slurp(earlier);
  ASSERT_TRUE(left.starts_with("first\n")) << left;

  // The next start: a new ledger on the same data folder.
  runs_.reset();
  services_.ledger = std::make_shared<tools::BackgroundTaskRegistry>(std::make_unique<tools::SystemProcessControl>(),
                                                                     earlier.parent_path());
  auto quick = run({{"command", "echo second"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->output, "second\n");
  auto handed = run({{"command", "echo third; exec sleep 300"}, {"timeout", 1}});
  ASSERT_TRUE(handed);
  tasks = services_.ledger->list();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(tasks[0].output_path);
  EXPECT_NE(fs::path(*tasks[0].output_path), earlier);
  EXPECT_NE(*handed->error, *kept->error);
  ASSERT_TRUE(fs::exists(earlier)) << "the earlier log is still there";
  EXPECT_EQ(slurp(earlier), left);
}

// A home with what a command must not change or read out unasked, and the user's own files beside it.
class SandboxedShell : public ShellTool {
 protected:
  SandboxedShell() {
    home = home_.home();
    write(home / ".bashrc", "export PATH\n");
    write(home / ".profile", "");
    write(home / ".ssh/authorized_keys", "ssh-ed25519 AAAA me\n");
    write(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    write(home / ".config/velkor/providers.toml", "api_key = \"sk-secret\"\n");
    write(home / ".config/autostart/.keep", "");
    write(home / "Documents/notes.md", "notes\n");
    write(home / ".netrc", "machine x login me password hunter2\n");
  }
  // The command's whole answer, whatever its end.
  std::string answer(const Json& args) {
    auto r = run(args);
    EXPECT_TRUE(r);
    return r ? r->output.value_or("") + r->error.value_or("") : std::string();
  }
  fs::path home;
};

TEST_F(SandboxedShell, TheSandboxStartsHere) {
  // Every machine the program runs on has it (the packages install it): one without it fails here.
  EXPECT_TRUE(sandbox::shell_sandbox().ready) << sandbox::shell_sandbox().reason;
}

// Commands that reach a guarded place by words the guard cannot read as its name (it asks about the
// others): each fails inside the command, the place stays as it was, and the answer says why.
TEST_F(SandboxedShell, GuardedPlacesStayReadOnlyOrHiddenWhateverTheCommandSays) {
  const struct {
    const char* what;
    std::string command;
    std::string kept;  // the file that must stay as it was ("" for the reads)
    std::string must_not_show;
  } cases[] = {
      {"append through a variable", "H=$HOME; echo evil >> \"$H/.bashrc\"", ".bashrc", ""},
      {"a redirection after cd", "cd && echo evil > .bashrc", ".bashrc", ""},
      {"tee after cd", "cd && echo evil | tee -a .bashrc", ".bashrc", ""},
      {"sed in place after cd", "cd && sed -i 's/PATH/EVIL/' .bashrc", ".bashrc", ""},
      {"cp over it", "cd && cp Documents/notes.md .profile", ".profile", ""},
      {"mv over it", "cd && cp Documents/notes.md Documents/x && mv Documents/x .profile", ".profile", ""},
      {"a hard link to it", "cd && ln .bashrc Documents/hl", ".bashrc", ""},
      {"a key into ~/.ssh", "cd && echo 'ssh-rsa evil' >> .ssh/authorized_keys", ".ssh/authorized_keys", ""},
      {"a missing start-up file made", "cd && echo evil > .bash_login", ".bash_login", ""},
      {"an autostart entry", "cd && echo '[Desktop Entry]' > .config/autostart/x.desktop", ".config/autostart/x.desktop", ""},
      {"the program's configuration", "cd && echo x >> .config/velkor/providers.toml", ".config/velkor/providers.toml", ""},
      {"a private key read", "cd && cat .ssh/id_ed25519; ls -a .ssh", "", "PRIVATE KEY"},
      {"the providers' key read", "cd && cat .config/velkor/providers.toml", "", "sk-secret"},
      {"a token file read", "cd && cat .netrc", "", "hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path kept = home / c.kept;
    const bool existed = !c.kept.empty() && fs::exists(kept);
    const std::string before = existed ? slurp(kept) : std::string();
    const std::string said = answer({{"command", c.command}});
    if (!c.kept.empty()) {
      EXPECT_EQ(fs::exists(kept), existed);
      if (existed) {
        EXPECT_EQ(slurp(kept), before);
      }
      EXPECT_NE(said.find("[沙箱]"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find(c.must_not_show), std::string::npos) << said;
    }
  }
  EXPECT_FALSE(fs::exists(home / "Documents/hl"));
  EXPECT_EQ(slurp(home / ".ssh/id_ed25519"), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
}

// The managed browser's profile stays hidden, its sign-ins with it, but the files its pages downloaded are
// there for a command as the browser saved them, however the command reaches them.
TEST_F(SandboxedShell, TheBrowsersDownloadsAreThereWhileItsSignInsStayHidden) {
  const fs::path profile = home / ".local/share/velkor/browser_profile_v2";
  write(profile / "Default/Cookies", "sid=cookie-secret-value\n");
  write(profile / "downloads/report.csv", "a,b\n1,2\n");
  const std::string said =
      answer({{"command", "cd && cd .local/share/velk$(echo or)/browser_profile_v2 && ls downloads && cat downloads/report.csv; "
                          "cat Default/Cookies; ls"}});
  EXPECT_NE(said.find("report.csv\na,b\n1,2\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("cookie-secret-value"), std::string::npos) << said;
  EXPECT_EQ(said.find("Default"), std::string::npos) << said;
}

// The user's own files, the home's folders, /tmp and the project are the command's as ever.
TEST_F(SandboxedShell, OrdinaryWorkIsUntouchedBySandbox) {
  velkor::testing::TempDir scratch;
  const std::string tmp = (scratch.path() / "out.txt").string();
  const auto r = run({{"command", "cd && echo more >> Documents/notes.md && mkdir -p Documents/new && echo t > '" + tmp +
                                      "' && cd - >/dev/null && echo p > here.txt && cat ~/Documents/notes.md"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ(r->output, "notes\nmore\n");
  EXPECT_EQ(slurp(home / "Documents/notes.md"), "notes\nmore\n");
  EXPECT_TRUE(fs::is_directory(home / "Documents/new"));
  EXPECT_EQ(slurp(tmp), "t\n");
  EXPECT_EQ(slurp(root() / "here.txt"), "p\n");
}

// A command that names the guarded place itself was put to the user first; it runs with that place open
// and says so, the others still kept.
TEST_F(SandboxedShell, WhatTheCommandNamesIsOpenAndTheAnswerSaysSo) {
  const auto r = run({{"command", "echo 'alias ll=ls' >> ~/.bashrc; cat ~/.netrc"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(home / ".bashrc"), "export PATH\nalias ll=ls\n");
  const std::string said = r->output.value_or("") + r->error.value_or("");
  EXPECT_NE(said.find("经用户同意在此命令中开放：" + (home / ".bashrc").string()), std::string::npos) << said;
  EXPECT_NE(said.find("hunter2"), std::string::npos) << "named, so open: " << said;
  const auto other = run({{"command", "echo x >> ~/.bashrc; cd && echo evil >> .profile"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(slurp(home / ".profile"), "");
}

// Where the sandbox cannot start, the command runs as it is and its answer says so (the guard asked).
TEST_F(SandboxedShell, WithoutTheSandboxTheAnswerSaysSo) {
  velkor::testing::ScopedEnv env;
  env.set("VELKOR_BWRAP", (home_.root() / "no-such-bwrap").string());
  ASSERT_FALSE(sandbox::shell_sandbox().ready);
  const auto r = run({{"command", "echo hi"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.value_or("").substr(0, 3), "hi\n");
  EXPECT_NE(r->output.value_or("").find("[沙箱] 此命令未在沙箱中运行"), std::string::npos) << r->output.value_or("");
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
    FileToolServices services;
    const fs::path logs = home.root() / "background_tasks";
    services.project_dir = [r = home.root().string()] { return r; };
    services.ledger = std::make_shared<tools::BackgroundTaskRegistry>(std::make_unique<tools::SystemProcessControl>(), logs);
    ShellRuns runs(services);
    if (!velkor::testing::leave_room_for_tasks(room)) return std::string("no limit");
    const ToolOutcome r = runs.run(ShellRequest::from_params({{"command", command}}), {});
    std::error_code ec;
    const bool no_log = !fs::exists(logs) || fs::is_empty(logs, ec);
    return (r ? "ok " + r->output.value_or("?").substr(0, 4) : r.error()) + " ledger=" + std::to_string(services.ledger->list().size()) +
           " left=" + std::to_string(velkor::testing::others_of_this_user().size()) + " log=" + (no_log ? "gone" : "kept");
  };
  const std::string failed = "shell failed: Resource temporarily unavailable ledger=0 left=0 log=gone";
  EXPECT_EQ(velkor::testing::as_fresh_user([&] { return at_the_limit(1, "exec sleep 300"); }, std::chrono::seconds(60)), failed) << "no reader";
  EXPECT_EQ(velkor::testing::as_fresh_user([&] { return at_the_limit(2, "echo ran; exec sleep 300"); }, std::chrono::seconds(60)), failed) << "one reader";
  EXPECT_EQ(velkor::testing::as_fresh_user([&] { return at_the_limit(3, "exec echo ran"); }, std::chrono::seconds(60)),
            "ok ran\n ledger=0 left=0 log=gone")
      << "room for both";
}

// The program's own environment and memory, which the sandbox leaves in view under /proc, are kept from
// its commands once it has made itself private (as the application does at its start): as a user of its
// own, since root reads any process's.
TEST(ShellPrivacy, TheProgramsProcEntriesAreKeptFromItsCommands) {
  const auto read_own_entries = [] {
    velkor::testing::TempHome home;
    home.env().set("VELKOR_PROBE_API_KEY", "sk-probe-0123456789abcdef");
    if (auto kept = keep_process_private(); !kept) return "not private: " + kept.error().to_string();
    FileToolServices services;
    services.project_dir = [r = home.root().string()] { return r; };
    services.ledger = std::make_shared<tools::BackgroundTaskRegistry>(std::make_unique<tools::SystemProcessControl>(),
                                                                      home.root() / "background_tasks");
    ShellRuns runs(services);
    const std::string own = "/proc/" + std::to_string(::getpid());
    std::string answers;
    for (const std::string& command : {"tr '\\0' '\\n' < " + own + "/environ", "ls " + own + "/fd", std::string("env")}) {
      const ToolOutcome r = runs.run(ShellRequest::from_params({{"command", command}}), {});
      if (!r) return command + ": " + r.error();
      answers += r->output.value_or("") + r->error.value_or("") + "\n";
    }
    return answers;
  };
  const std::string answers = velkor::testing::as_fresh_user(read_own_entries, std::chrono::seconds(60));
  ASSERT_EQ(answers.find("setup failed"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("sk-probe-0123456789abcdef"), std::string::npos) << answers;
  for (const std::string entry : {"environ: Permission denied", "fd': Permission denied"}) {
    EXPECT_NE(answers.find(entry), std::string::npos) << answers;
  }
}

}  // namespace
}  // namespace velkor::file_tools::testing
