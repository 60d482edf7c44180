/*
 * Checks how the browser's screen size, window size and command line are worked out, without
 * starting a browser. A fabricated monitor answer goes through detect_screen_size, and the
 * resulting size through window_size. The switch tests pass sizes straight to browser_switches and
 * search the returned strings by whole argument or by switch name. The tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/launch_args.hpp"
#include "support/log_capture.hpp"

namespace velkor::browser {
namespace {

// Stands in for the system's monitor query. The lambda holds its own copy of the answer, so it
// stays valid after this function returns and can be called repeatedly.
MonitorLister monitors(Result<std::vector<MonitorSize>> answer) {
  return [answer] { return answer; };
}

TEST(LaunchArgsTest, WindowFitsTheFirstMonitorSideBySide) {
  struct Case {
    ScreenSize screen, window;
  };
  // Each side is capped on its own, width at 1280 and height at 800, with no aspect ratio kept:
  // 2560x600 gives 1280x600. A zero side stays zero, with no minimum applied.
  const Case cases[] = {
      {{1920, 1080}, {1280, 800}}, {{1366, 768}, {1280, 768}}, {{1024, 768}, {1024, 768}},
      {{2560, 600}, {1280, 600}},  {{1280, 720}, {1280, 720}}, {{0, 900}, {0, 800}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    // The second monitor is smaller than the first in nearly every row and never equal to it, so
    // picking it, or merging the two, would fail the comparison.
    const auto screen = detect_screen_size(monitors(std::vector<MonitorSize>{{c.screen.width, c.screen.height}, {640, 480}}));
    EXPECT_EQ(screen, c.screen);
    EXPECT_EQ(window_size(screen), c.window) << c.screen.width << "x" << c.screen.height;
    EXPECT_TRUE(log.messages("WARN").empty());
  }
}

TEST(LaunchArgsTest, UnreadableScreenFallsBackWithOneWarning) {
  const Result<std::vector<MonitorSize>> cases[] = {
      fail(VelkorError::io("cannot open the X display")),
      std::vector<MonitorSize>{},
      std::vector<MonitorSize>{{1920, std::nullopt}},  // a width read is not kept without its height
      std::vector<MonitorSize>{{std::nullopt, 1080}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's warning from being counted in the next.
    testing::LogCapture log;
    EXPECT_EQ(detect_screen_size(monitors(c)), (ScreenSize{1280, 720}));
    // Comparing the whole list demands exactly one warning, with the same text whether the query
    // failed, listed no monitor or gave half a size.
    EXPECT_EQ(log.messages("WARN"),
              std::vector<std::string>{"[Browser] failed to detect screen size (headless environment?), using default 1280x720"});
  }
}

// Compares only the part before the first '=', so "--headless=new" counts as "--headless". Without
// an '=', find gives npos and substr keeps the whole argument.
std::size_t count_named(const std::vector<std::string>& args, const std::string& name) {
  return std::count_if(args.begin(), args.end(), [&](const std::string& a) { return a.substr(0, a.find('=')) == name; });
}

bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(LaunchArgsTest, SwitchTablesPerMode) {
  // The space in the folder name shows that the path stays within one argument, with no quoting
  // added.
  const std::filesystem::path profile = "/home/u/.local/share/Velkor/browser profile v2";
  const auto headed = browser_switches(profile, false, {1920, 1080}, false);
  EXPECT_EQ(headed.size(), 11u);
  for (const char* arg : {"--window-size=1280,800", "--window-position=0,0", "--force-device-scale-factor=1",
                          "--remote-debugging-pipe"}) {
    EXPECT_TRUE(has(headed, arg)) << arg;
  }
  for (const char* name : {"--headless", "--no-sandbox", "--mute-audio", "--enable-automation", "--disable-gpu",
                           "--no-startup-window"}) {
    EXPECT_EQ(count_named(headed, name), 0u) << name;
  }

  struct Case {
    bool sandbox_off;
    std::size_t count;
  };
  // The two extra switches with the sandbox off are --no-sandbox and --disable-setuid-sandbox,
  // hence 42 against 40. Adding or removing a headless switch changes both totals.
  for (const Case c : {Case{true, 42}, Case{false, 40}}) {
    const auto headless = browser_switches(profile, true, {1366, 768}, c.sandbox_off);
    EXPECT_EQ(headless.size(), c.count);
    for (const char* name : {"--hide-scrollbars", "--disable-extensions", "--no-first-run", "--disable-features",
                             "--disable-popup-blocking", "--disable-sync"}) {
      EXPECT_EQ(count_named(headless, name), 1u) << name;
    }
    for (const char* arg : {"--headless=new", "--mute-audio", "--no-startup-window", "--enable-automation", "--lang=en_US",
                            "--disable-features=TranslateUI", "--window-size=1280,768",
                            "--enable-features=NetworkService,NetworkServiceInProcess", "--remote-debugging-pipe"}) {
      EXPECT_TRUE(has(headless, arg)) << arg;
    }
    EXPECT_EQ(count_named(headless, "--remote-debugging-port"), 0u);
    EXPECT_EQ(has(headless, "--no-sandbox"), c.sandbox_off);
    EXPECT_EQ(has(headless, "--disable-setuid-sandbox"), c.sandbox_off);
    EXPECT_TRUE(has(headless, "--user-data-dir=" + profile.string()));
  }
  EXPECT_TRUE(has(headed, "--user-data-dir=" + profile.string()));
  // No debugging port: any local process could open one.
  EXPECT_EQ(count_named(headed, "--remote-debugging-port"), 0u);
}

// Behind the program's proxy, headed as headless, the browser is started with what it would fetch for
// itself switched off; the features both tables name are joined in the one switch.
TEST(LaunchArgsTest, BehindTheProxyTheBrowsersOwnConnectionsAreSwitchedOff) {
  const std::filesystem::path profile = "/tmp/p";
  for (const bool headless : {false, true}) {
    const auto args = browser_switches(profile, headless, {1280, 800}, true, 4321);
    for (const char* name : {"--disable-background-networking", "--disable-sync", "--disable-component-update",
                             "--disable-features", "--proxy-server", "--no-pings"}) {
      // Exactly one matters most for --disable-features: Chromium keeps the last value of a
      // repeated switch, so a second list would displace the first.
      EXPECT_EQ(count_named(args, name), 1u) << name << (headless ? " headless" : " headed");
    }
    EXPECT_TRUE(has(args, "--proxy-server=http://127.0.0.1:4321"));
    const auto features = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--disable-features="); });
    // Must stop the test here, because the checks below dereference the iterator.
    ASSERT_NE(features, args.end());
    for (const char* feature : {"AutofillServerCommunication", "OptimizationHints", "PasswordLeakDetection",
                                "NetworkTimeServiceQuerying"}) {
      EXPECT_NE(features->find(feature), std::string::npos) << feature << ": " << *features;
    }
    // TranslateUI comes from the headless table alone, so it shows that joining kept that table's
    // own entry and did not add it to the headed list.
    EXPECT_EQ(features->find("TranslateUI") != std::string::npos, headless) << *features;
    // An empty piece joined between two others would leave a double comma.
    EXPECT_EQ(features->find(",,"), std::string::npos) << *features;
  }
}

}  // namespace
}  // namespace velkor::browser
