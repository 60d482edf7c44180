// Real bash scripts run by the hook runner: exit codes, the environment, what arrives on the command line
// and on standard input, and the time limit.
#include "hooks/hook_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/temp_env.hpp"

namespace velkor::hooks {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error. `gone_or_zombie` relies on
// this to recognise a process whose `/proc` entry has vanished.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Killed: either reaped already or a zombie waiting for a parent that does not reap (PID 1 in a container).
bool gone_or_zombie(int pid) {
  const auto stat = read_all(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  // The state letter follows the process name, which stands in parentheses and may itself contain
  // spaces or `)`, so the search runs from the end. In `123 (sleep) Z 1` the last `)` is at index
  // 10 and the state at index 12.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A killed process takes a moment to die on a loaded machine: waits for that state, within a bound.
bool ends_within(int pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The state is tested before the deadline, so even a zero bound looks once.
  while (!gone_or_zombie(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `record` is built from `dir`, so `dir` must stay declared first. GoogleTest makes a new fixture
// for each test, so no record carries over from one test to another.
struct HookFixture : ::testing::Test {
  velkor::testing::TempDir dir;
  std::filesystem::path record = dir / "record.txt";

  // A script that records how it was called, then exits with `code`.
  std::filesystem::path script(const std::string& name, int code, const std::string& extra = "") {
    // Doubled braces come out of fmt as single ones; the three placeholders take the record path,
    // `extra` and `code` in that order. `>` truncates, so the record holds only the latest run.
    // `$(cat)` reads until end of input, so the script gets past it only once its standard input
    // is closed. `extra` runs after the record is written.
    const auto path = dir.write(name, fmt::format(
        "#!/bin/bash\n"
        "{{ echo \"argv0=$0\"; i=1; for a in \"$@\"; do echo \"arg$i=$a\"; i=$((i+1)); done;\n"
        "  echo \"version=$VELKOR_VERSION hooks=$VELKOR_HOOKS_VERSION\"; echo \"stdin=$(cat)\"; }} > '{}'\n"
        "{}\nexit {}\n",
        record.string(), extra, code));
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(HookFixture, PreCallExitCodesDecide) {
  struct Case {
    int code;
    bool allowed;
  };
  for (const auto& c : {Case{0, true}, Case{1, false}, Case{42, false}}) {
    // Each pass rewrites the same `pre.sh` with a new exit code before its runner is built.
    HookRunner runner(HookConfig{.pre_tool_call = script("pre.sh", c.code)});
    const auto decision = runner.pre_tool_call("Write", Json{{"path", "a.txt"}});
    EXPECT_EQ(decision.allowed, c.allowed) << c.code;
    EXPECT_EQ(decision.warning.has_value(), !c.allowed) << c.code;
  }
  EXPECT_EQ(veto_text("Write"), "Hook vetoed: Write");
}

TEST_F(HookFixture, ArgumentsArriveOnStandardInputNotTheCommandLine) {
  const auto path = script("pre.sh", 0);
  HookRunner runner(HookConfig{.pre_tool_call = path});
  // `$HOME` and `;` would be expanded or split if a shell ever evaluated this text, so finding
  // them unchanged in the record shows that they passed through as plain data.
  ASSERT_TRUE(runner.pre_tool_call("system_shell", Json{{"command", "rm -rf $HOME; echo secret-token"}}).allowed);
  const auto recorded = read_all(record);
  // bash runs the script with its path as argument 0 and again as argument 1, then the tool name.
  EXPECT_NE(recorded.find("argv0=" + path.string() + "\narg1=" + path.string() + "\narg2=system_shell\n"),
            std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("arg3="), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("version=0.1.0 hooks=1"), std::string::npos);
  EXPECT_NE(recorded.find(R"(stdin={"tool":"system_shell","arguments":{"command":"rm -rf $HOME; echo secret-token"}})"),
            std::string::npos) << recorded;
}

TEST_F(HookFixture, OtherExtensionsRunDirectly) {
  // The content is still a bash script whatever the name says: the `#!` line picks the
  // interpreter, which is why the executable bit set by `script` matters here. The recorded
  // arguments must match those of a `.sh` hook.
  for (const char* name : {"pre.SH", "pre.py", "pre"}) {
    const auto path = script(name, 0);
    HookRunner runner(HookConfig{.pre_tool_call = path});
    ASSERT_TRUE(runner.pre_tool_call("Read", Json::object()).allowed) << name;
    const auto recorded = read_all(record);
    EXPECT_NE(recorded.find("argv0=" + path.string() + "\narg1=" + path.string() + "\narg2=Read\n"), std::string::npos)
        << recorded;
  }
}

TEST_F(HookFixture, ScriptThatCannotRunWarnsAndVetoesOnlyWhenConfigured) {
  // This file is never created, so the hook fails to start instead of exiting with a code.
  const auto missing = dir / "missing.py";
  HookRunner lenient(HookConfig{.pre_tool_call = missing});
  auto allowed = lenient.pre_tool_call("Write", Json::object());
  // A warning does not imply a refusal: the call goes ahead here and the warning reports the hook
  // that did not run.
  EXPECT_TRUE(allowed.allowed);
  ASSERT_TRUE(allowed.warning);
  EXPECT_NE(allowed.warning->find("could not run"), std::string::npos);

  HookRunner strict(HookConfig{.pre_tool_call = missing, .veto_when_unavailable = true});
  auto refused = strict.pre_tool_call("Write", Json::object());
  EXPECT_FALSE(refused.allowed);
  ASSERT_TRUE(refused.warning);
  EXPECT_NE(refused.warning->find("refused"), std::string::npos);
}

TEST_F(HookFixture, ScriptThatOverrunsItsTimeIsStoppedWithItsChildren) {
  const auto pid_file = dir / "sleeper.pid";
  // `$!` is the process id of the background `sleep`, and `wait` keeps bash alive until the limit
  // strikes. The script's `exit 0` would otherwise allow the call.
  const auto path = script("slow.sh", 0, fmt::format("sleep 60 & echo $! > '{}'; wait", pid_file.string()));
  // The limit has to leave bash enough time to write the pid file; with an empty file `std::stoi`
  // below would throw.
  HookRunner runner(HookConfig{.pre_tool_call = path, .timeout = 2s});
  const auto decision = runner.pre_tool_call("Write", Json::object());
  // Refused although `veto_when_unavailable` is not set: overrunning the limit is treated
  // differently from a script that cannot be started.
  EXPECT_FALSE(decision.allowed);
  ASSERT_TRUE(decision.warning);
  EXPECT_NE(decision.warning->find("did not finish within 2000 ms"), std::string::npos);
  const auto sleeper = std::stoi(read_all(pid_file));
  // The bound is well below the sleeper's 60 s, so a `sleep` that merely ran to its end could not
  // satisfy this check.
  EXPECT_TRUE(ends_within(sleeper, 30s));  // the background child went with the group
}

TEST_F(HookFixture, BackgroundHooksGetTheirPayloads) {
  const auto path = script("post.sh", 0);
  {
    HookRunner runner(HookConfig{.post_tool_call = path});
    runner.post_tool_call("Write", Json{{"path", "x"}}, ToolResult::failure("disk full"));
    // The hook runs in the background, so the record may be read only after the runner is idle.
    ASSERT_TRUE(runner.wait_idle(60s));
  }
  const auto recorded = read_all(record);
  EXPECT_NE(recorded.find("arg2=Write\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"(stdin={"tool":"Write","arguments":{"path":"x"},"result":{"success":false,"output":null,"error":"disk full"}})"),
            std::string::npos) << recorded;

  // The same script serves again, and its run overwrites the record, so what is read next comes
  // from the session hook alone.
  HookRunner sessions(HookConfig{.session_end = path});
  sessions.session_end("s-1", false, "Max iterations reached");
  ASSERT_TRUE(sessions.wait_idle(60s));
  const auto ended = read_all(record);
  // The session id and the success flag travel as arguments, while the message is looked for in
  // the JSON on standard input.
  EXPECT_NE(ended.find("arg2=s-1\narg3=false\n"), std::string::npos) << ended;
  EXPECT_NE(ended.find(R"("message":"Max iterations reached")"), std::string::npos) << ended;
}

TEST_F(HookFixture, NoScriptMeansNothingRuns) {
  HookRunner runner(HookConfig{});
  EXPECT_TRUE(runner.pre_tool_call("Write", Json::object()).allowed);
  runner.session_start("s", "hello");
  runner.post_tool_call("Write", Json::object(), ToolResult::failure("x"));
  // One millisecond is enough because no hook was started and there is nothing to wait for.
  EXPECT_TRUE(runner.wait_idle(1ms));
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace velkor::hooks
