// The start-up watch: the tail of the error output, the classification of a failed start, and launches of a
// fake browser (a shell script with chosen error output, a hang, an early exit, bytes that are not UTF-8).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "browser/client.hpp"
#include "browser/startup_watch.hpp"
#include "coro_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

namespace velkor::browser {
namespace {

using namespace std::chrono_literals;
using test::run;

TEST(StartupWatchTest, TailKeepsSixteenTrimmedLinesOfAtMost512Characters) {
  StderrTail tail;
  for (int i = 1; i <= 20; ++i) push_chrome_stderr(tail, fmt::format("  line {}\r\n", i));
  ASSERT_EQ(tail.size(), 16u);
  EXPECT_EQ(tail.front(), "line 5");
  EXPECT_EQ(tail.back(), "line 20");

  StderrTail cut;
  push_chrome_stderr(cut, " \t\u3000 \n");  // white space alone, wide space included
  EXPECT_TRUE(cut.empty());
  std::string long_line;
  for (int i = 0; i < 600; ++i) long_line += "é";
  push_chrome_stderr(cut, long_line + "\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut.back(), long_line.substr(0, 512 * 2));  // characters, not bytes
}

TEST(StartupWatchTest, FailureKindAndQuotedLine) {
  struct Case {
    StderrTail tail;
    LaunchFailureKind kind;
    std::string message;
  };
  const std::string sandbox_advice =
      ". Chrome sandbox initialization failed. Visible browser sessions keep the sandbox enabled and will not retry "
      "with --no-sandbox. Run Velkor in a supported desktop session or fix the container/enterprise sandbox policy.";
  const std::string policy_advice =
      ". Chrome remote debugging was blocked by a system or enterprise policy. Allow remote debugging for the "
      "selected browser, then retry.";
  const Case cases[] = {
      {{}, LaunchFailureKind::Other, "R"},
      {{"first", "second"}, LaunchFailureKind::Other, "R. Chrome stderr: second"},
      {{"[x] NO USABLE SANDBOX! Update your kernel", "unrelated"}, LaunchFailureKind::Sandbox,
       "R" + sandbox_advice + " Chrome stderr: [x] NO USABLE SANDBOX! Update your kernel"},
      {{"setuid Sandbox here", "Operation not permitted", "later"}, LaunchFailureKind::Sandbox,
       "R" + sandbox_advice + " Chrome stderr: Operation not permitted"},
      {{"remote-debugging is off", "by Policy", "tail"}, LaunchFailureKind::Policy,
       "R" + policy_advice + " Chrome stderr: tail"},
      {{"Remote debugging is disabled by policy.", "x"}, LaunchFailureKind::Policy,
       "R" + policy_advice + " Chrome stderr: Remote debugging is disabled by policy."},
      {{"remote debugging has been disabled by the system administrator", "Failed to unshare"},
       LaunchFailureKind::Sandbox, "R" + sandbox_advice + " Chrome stderr: Failed to unshare"},
      {{"SANDBOX İ"}, LaunchFailureKind::Other, "R. Chrome stderr: SANDBOX İ"},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    const auto failure = chrome_launch_error("R", c.tail);
    EXPECT_EQ(failure.kind, c.kind) << c.message;
    EXPECT_EQ(failure.error.kind(), BrowserError::Kind::Launch);
    EXPECT_EQ(failure.error.text(), c.message);
    EXPECT_EQ(log.messages("WARN").size(), c.tail.empty() ? 0u : 1u);
  }
}

// A client whose "browser" is a shell script in a scratch folder.
struct FakeBrowserTest : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture log;
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;
  std::optional<BrowserClient> client;
  testing::ScopedEnv env;

  // A headed start of the fake browser: an ordinary user's, on a desktop (an X display that answers, which
  // the script never opens).
  void as_desktop_user() {
    client->tunables.as_root = false;
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("DISPLAY", testing::shared_x_display().name());
  }

  void make_browser(const std::string& body) {
    const auto script = home.dir().write("bin/fake-chrome", "#!/bin/sh\n" + body);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto made = BrowserClient::create(ChromeSearch{home.root() / "none", [script](const auto&) { return script.string(); }});
    ASSERT_TRUE(made.has_value());
    client.emplace(std::move(*made));
    client->monitor_lister = [] { return Result<std::vector<MonitorSize>>(std::vector<MonitorSize>{{1920, 1080}}); };
    client->tunables.startup_deadline = 60s;
  }
  std::string launch_error(bool headless) {
    auto r = run(rt, client->launch(headless));
    if (r) return "<launched>";
    EXPECT_EQ(r.error().kind(), BrowserError::Kind::Launch);
    EXPECT_FALSE(client->browser || client->child);
    return r.error().to_string();
  }
  std::string args_file() const { return (home.root() / "args.txt").string(); }
};

TEST_F(FakeBrowserTest, HangAfterTwoLinesTimesOutAndKillsTheProcess) {
  make_browser(fmt::format("echo $$ > {0}.pid\necho 'first line' >&2\necho '  [12:00] DevTools listening on ws://x' >&2\nexec sleep 600\n",
                           args_file()));
  client->tunables.startup_deadline = 2s;  // far above the script's two lines, which come at once
  EXPECT_EQ(launch_error(true),
            "Browser launch error: timeout waiting for DevTools URL. Chrome stderr: [12:00] DevTools listening on ws://x");
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"Chrome launch failed before exposing a DevTools endpoint"});
  const pid_t pid = std::stoi(testing::read_file(args_file() + ".pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the hung browser still runs";
}

// One line of 99 MB (whole characters): the tail keeps its first characters (a character cut at the end of a
// read included), the rest is read and dropped, and the watch's memory stays within its line buffer (kept
// whole, the line alone would add its 99 MB). Not more: the sanitizer build reads some 16 MB a
// second of processor, and on two loaded cores three hundred megabytes went past the minute's deadline.
TEST_F(FakeBrowserTest, AnEndlessLineKeepsItsStartInBoundedMemory) {
  make_browser("yes 中 | tr -d '\\n' | head -c 99000000 >&2\nprintf '\\n' >&2\nexit 1\n");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto error = launch_error(true);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::string start;
  for (int i = 0; i < 512; ++i) start += "中";
  EXPECT_TRUE(error == "Browser launch error: Chrome exited with exit status: 1 before DevTools URL appeared. Chrome stderr: " + start ||
              error == "Browser launch error: Chrome stderr closed before DevTools URL appeared. Chrome stderr: " + start)
      << error.substr(0, 200);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 30 * 1024) << "peak resident kilobytes grew past 30 MB";
}

TEST_F(FakeBrowserTest, EarlyExitsAndUnreadableOutput) {
  make_browser("exit 3\n");
  const auto silent = launch_error(true);
  EXPECT_TRUE(silent == "Browser launch error: Chrome exited with exit status: 3 before DevTools URL appeared" ||
              silent == "Browser launch error: Chrome stderr closed before DevTools URL appeared")
      << silent;
  EXPECT_TRUE(log.messages("WARN").empty()) << ::testing::PrintToString(log.messages("WARN"));

  make_browser("printf 'a\\nb\\n' >&2\nkill -9 $$\n");
  // Whether the end of the process is visible yet when its output ends is a race the text reports either way.
  const auto killed = launch_error(true);
  EXPECT_TRUE(killed == "Browser launch error: Chrome exited with signal: 9 (SIGKILL) before DevTools URL appeared. Chrome stderr: b" ||
              killed == "Browser launch error: Chrome stderr closed before DevTools URL appeared. Chrome stderr: b")
      << killed;

  make_browser("printf 'ok line\\n\\377\\376 broken\\n' >&2\nexec sleep 600\n");
  EXPECT_EQ(launch_error(true),
            "Browser launch error: stderr read error: stream did not contain valid UTF-8. Chrome stderr: ok line");

  make_browser("echo '[1:1:ERROR] Running as root without --no-sandbox is not supported.' >&2\necho bye >&2\nexit 1\n");
  as_desktop_user();
  const auto sandbox = launch_error(false);
  EXPECT_NE(sandbox.find("Chrome sandbox initialization failed"), std::string::npos) << sandbox;
  EXPECT_NE(sandbox.find("Chrome stderr: [1:1:ERROR] Running as root without --no-sandbox"), std::string::npos);
}

// What a browser started with --remote-debugging-pipe does on its descriptors 3 and 4: each command read,
// NUL-ended, is answered with an empty result.
constexpr const char* kAnswersOnItsPipe = R"(exec python3 -c '
import json, os
pending = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    *whole, pending = (pending + chunk).split(b"\0")
    for message in whole:
        os.write(4, json.dumps({"id": json.loads(message)["id"], "result": {}}).encode() + b"\0")
'
)";

TEST_F(FakeBrowserTest, ABrowserAnsweringOnItsPipeIsConnectedAndTheProcessKept) {
  make_browser(fmt::format("printf '%s\\n' \"$@\" > {}\necho noise >&2\n{}", args_file(), kAnswersOnItsPipe));
  client->tunables.as_root = true;
  auto r = run(rt, client->launch(true));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(client->browser && client->child);
  EXPECT_EQ(client->launched_headless, true);
  EXPECT_EQ(client->child_process_alive(), true);
  const std::string args = testing::read_file(args_file());
  EXPECT_NE(args.find("--no-sandbox\n"), std::string::npos);
  EXPECT_NE(args.find("--user-data-dir=" + client->profile_dir.string() + "\n"), std::string::npos);
  EXPECT_NE(args.find("--remote-debugging-pipe\n"), std::string::npos);
  EXPECT_EQ(args.find("--remote-debugging-port"), std::string::npos);
  // The live connection is kept by the next launch, whatever mode it asks for.
  auto again = run(rt, client->launch(true));
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(client->child_process_alive(), true);
}

TEST_F(FakeBrowserTest, HeadlessKeepsItsSandboxUnlessItCannotStart) {
  // Fails like a browser without a usable sandbox, until it is started without one.
  make_browser(fmt::format(R"(printf '%s\n' "$@" >> {0}
case " $* " in
  *" --no-sandbox "*) ;;
  *) echo 'FATAL: No usable sandbox! Update your kernel' >&2; exit 1 ;;
esac
{1})",
                           args_file(), kAnswersOnItsPipe));
  client->tunables.as_root = false;
  auto r = run(rt, client->launch(true));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(log.matching("starting it once more without the sandbox").size(), 1u);
  const std::string args = testing::read_file(args_file());
  EXPECT_EQ(args.find("--no-sandbox"), args.rfind("--no-sandbox"));  // only the second start had it
  EXPECT_LT(args.find("--mute-audio"), args.find("--no-sandbox"));
}

TEST_F(FakeBrowserTest, HeadedNeverDropsTheSandbox) {
  make_browser("echo 'FATAL: No usable sandbox! Update your kernel' >&2\nexit 1\n");
  as_desktop_user();
  EXPECT_NE(launch_error(false).find("Chrome sandbox initialization failed"), std::string::npos);
  EXPECT_TRUE(log.matching("without the sandbox").empty());
}

}  // namespace
}  // namespace velkor::browser
