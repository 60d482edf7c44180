// The shell's own commands over a recording window shell, and the entry's decisions.

#include <gtest/gtest.h>

#include "fake_window_shell.hpp"
#include "support/log_capture.hpp"
#include "src/window/app_commands.hpp"
#include "src/window/entry.hpp"

namespace velkor::shell {
namespace {

// Each test gets a new fixture, so recorded calls, the start-up state and the quit count begin
// afresh. The test shares the shell and the state with the registered commands and reads from them
// what a command did.
struct AppCommandsTest : ::testing::Test {
  std::shared_ptr<testing::FakeWindowShell> shell = std::make_shared<testing::FakeWindowShell>();
  std::shared_ptr<StartupState> startup = std::make_shared<StartupState>();
  int quits = 0;
  CommandRegistry registry;
  // The callback holds this, which is fine because the registry that keeps it is a member of the
  // same object. No startup_ended is given here, so the commands must also work without it.
  void SetUp() override { register_app_commands(registry, shell, startup, {.quit = [this] { ++quits; }}); }
};

TEST_F(AppCommandsTest, FinishStartupClosesTheSplashAndBringsTheMainWindow) {
  ASSERT_TRUE(registry.invoke("finish_startup", Json::object()).has_value());
  EXPECT_TRUE(startup->finished.load());
  // The whole list is compared, so the order counts too: the splash goes first, and the main
  // window is shown and restored before it takes the focus.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"splash.close", "main.show", "main.unminimize", "main.set_focus"}));
}

TEST_F(AppCommandsTest, SkippingTheDownloadEndsStartUpAndTellsEveryWindow) {
  ASSERT_TRUE(registry.invoke("splash_skip_download", Json::object()).has_value());
  EXPECT_TRUE(startup->finished.load());
  // Unlike finish_startup, this path does not unminimize the main window, and it ends with a HUD
  // message. The fake records that message as text, a bar, then the phase.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"splash.close", "main.show", "main.set_focus",
                                                      "hud.show:模型正在后台下载…可在「设置-模型」查看进度|info"}));
  EXPECT_EQ(shell->emits().back(), (std::pair<std::string, std::string>{"splash:skipped", "null"}));
  // The page's own finish_startup afterwards only brings the main window again.
  ASSERT_TRUE(registry.invoke("finish_startup", Json::object()).has_value());
  EXPECT_TRUE(startup->finished.load());
}

// Each completion says what it found: a second one finds the splash gone, and a missing main window is
// an error of the log, never of the call.
TEST(AppCommandsStartupLog, EveryCompletionLogsWhatItFound) {
  // This line is expected in both cases below, since it is logged whether or not the windows are
  // found.
  const std::string ends = "INFO [Startup] finish_startup：关闭 splash、显示主窗";
  {
    velkor::testing::LogCapture log;
    // The set names the windows that exist. With only "main" there is no splash to close, which is
    // logged at DEBUG as a repeated call, and the main window is still brought forward.
    auto shell = std::make_shared<testing::FakeWindowShell>(std::set<std::string>{"main"});
    CommandRegistry registry;
    register_app_commands(registry, shell, std::make_shared<StartupState>(), {});
    ASSERT_TRUE(registry.invoke("finish_startup", Json::object()).has_value());
    EXPECT_EQ(log.matching("[Startup]"),
              (std::vector<std::string>{ends, "DEBUG [Startup] finish_startup 重复调用（splash 已关闭）"}));
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"main.show", "main.unminimize", "main.set_focus"}));
  }
  {
    velkor::testing::LogCapture log;
    // Here only the splash exists. It is closed and the missing main window is logged as an ERROR,
    // while the command itself still succeeds and no call for the main window is recorded.
    auto shell = std::make_shared<testing::FakeWindowShell>(std::set<std::string>{"splash"});
    CommandRegistry registry;
    register_app_commands(registry, shell, std::make_shared<StartupState>(), {});
    ASSERT_TRUE(registry.invoke("finish_startup", Json::object()).has_value());
    EXPECT_EQ(log.matching("[Startup]"),
              (std::vector<std::string>{ends, "ERROR [Startup] finish_startup 时 main 窗口缺失"}));
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"splash.close"}));
  }
}

// The work kept back from start-up starts once, whichever way start-up ends and however often.
TEST(AppCommandsStartupEnd, TheKeptBackWorkStartsOnceAfterTheWindowsAreAsked) {
  // One sequence ends start-up through finish_startup and the other through the skip, and both
  // then repeat, so a guard kept per command would count two in the second sequence.
  for (const auto& calls : {std::vector<std::string>{"finish_startup", "finish_startup"},
                            std::vector<std::string>{"splash_skip_download", "finish_startup", "splash_skip_download"}}) {
    auto shell = std::make_shared<testing::FakeWindowShell>();
    CommandRegistry registry;
    int ended = 0;
    std::size_t window_calls_before = 0;
    // The callback notes how many window calls were already recorded when it ran, which shows its
    // place in the order.
    register_app_commands(registry, shell, std::make_shared<StartupState>(), {.startup_ended = [&] {
                            ++ended;
                            window_calls_before = shell->calls().size();
                          }});
    for (const auto& name : calls) ASSERT_TRUE(registry.invoke(name, Json::object()).has_value()) << name;
    EXPECT_EQ(ended, 1) << calls.front();
    // The splash and the main window were asked first: the kept-back work never delays them.
    EXPECT_GE(window_calls_before, 3u) << calls.front();
  }
}

TEST_F(AppCommandsTest, VersionSplashAndHud) {
  EXPECT_EQ(registry.invoke("get_app_version", Json::object()).value(),
            (Json{{"name", "Velkor"}, {"version", "1.0.0"}, {"identifier", "com.velkor.app"}}));
  ASSERT_TRUE(registry.invoke("splash_status_update", Json{{"text", "准备模型…"}}).has_value());
  // The percentage was left out of the call, and the page gets it as an explicit null.
  EXPECT_EQ(shell->emits().back(), (std::pair<std::string, std::string>{"splash:progress", R"({"pct":null,"text":"准备模型…"})"}));
  // A progress report also stamps the time of the last activity, which starts at zero.
  EXPECT_GT(startup->last_activity_ms.load(), 0u);
  // The text is required even when a percentage is given.
  EXPECT_FALSE(registry.invoke("splash_status_update", Json{{"pct", 5}}).has_value());
  ASSERT_TRUE(registry.invoke("hud_update", Json{{"text", "hi"}, {"phase", "warning"}}).has_value());
  EXPECT_EQ(shell->calls().back(), "hud.show:hi|warning");
  // Both the text and the phase are required: a call without either never reaches the HUD.
  const std::size_t shown = shell->calls().size();
  EXPECT_FALSE(registry.invoke("hud_update", Json{{"text", "hi"}}).has_value());
  EXPECT_FALSE(registry.invoke("hud_update", Json{{"phase", "info"}}).has_value());
  // A phase of the wrong type is refused just like a missing one.
  EXPECT_FALSE(registry.invoke("hud_update", Json{{"text", "hi"}, {"phase", 3}}).has_value());
  EXPECT_EQ(shell->calls().size(), shown);
  ASSERT_TRUE(registry.invoke("exit_app", Json::object()).has_value());
  EXPECT_EQ(quits, 1);
}

TEST(Entry, TaskCommandIsTheExactSecondArgument) {
  using V = std::vector<std::string>;
  // The list includes the program's name, so the word has to stand at index 1. Further arguments
  // may follow it, but another case, leading dashes or a longer word do not match, nor does "task"
  // standing in the first place.
  EXPECT_TRUE(is_task_command(V{"velkor", "task"}));
  EXPECT_TRUE(is_task_command(V{"velkor", "task", "done"}));
  for (const auto& v : {V{"velkor"}, V{"velkor", "TASK"}, V{"velkor", "--task"}, V{"velkor", "tasks"}, V{"task"}}) {
    EXPECT_FALSE(is_task_command(v));
  }
}

TEST(Entry, BrowserSettingsReachTheEnvironmentOnlyWithAnEndpoint) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  config::UserPreferences prefs;
  // A browser is chosen but no endpoint is set, so nothing is exported. An empty endpoint below
  // counts as none.
  prefs.browser_identity = config::BrowserIdentity{"Chromium", "/usr/bin/chromium", std::nullopt};
  EXPECT_TRUE(browser_environment(prefs).empty());
  prefs.browser_cdp_url = "";
  EXPECT_TRUE(browser_environment(prefs).empty());
  // The spaces are deliberate: the endpoint is passed on exactly as stored, without trimming.
  prefs.browser_cdp_url = " http://127.0.0.1:9222 ";
  EXPECT_EQ(browser_environment(prefs), (Env{{"VELKOR_MCP_BROWSER_CDP_URL", " http://127.0.0.1:9222 "},
                                             {"VELKOR_BROWSER_NAME", "Chromium"},
                                             {"VELKOR_BROWSER_EXE_PATH", "/usr/bin/chromium"}}));
  // Without a data directory there were three entries. Setting one adds a fourth at the end.
  prefs.browser_identity->user_data_dir = "/tmp/p";
  EXPECT_EQ(browser_environment(prefs).back(), (std::pair<std::string, std::string>{"VELKOR_BROWSER_USER_DATA_DIR", "/tmp/p"}));
}

}  // namespace
}  // namespace velkor::shell
