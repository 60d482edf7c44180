/*
 * Drives the watchdog that forces the main window open when start-up stays silent for too long.
 * The guard sleeps in ticks of 3 s on the clock it is given, reads the startup state it shares
 * with the tests after a sleep, and acts through the window shell, whose recorded calls are then
 * compared. With a fake clock a test waits for done() before it calls stop(), because a stop ends
 * a waiting watchdog before it can fire.
 */
#include "src/startup_guard.hpp"

#include <gtest/gtest.h>

#include "guard_test_support.hpp"
#include "src/splash.hpp"

namespace velkor::shell {
namespace {

using namespace testing;

// The time-out is part of this text, so a test that compares against it has to run with 45 s.
constexpr const char* kHudNotice = "hud.show:启动超时（45s 无响应）：已强行打开主界面，若仍空白请重启应用|error";

// A fake clock that runs a hook after every sleep, so a test can act at chosen moments of the guard's
// schedule (the hook runs on the sleeping thread).
class HookedClock final : public Clock {
 public:
  Steady::time_point now() const override { return fake.now(); }
  Wall::time_point wall_now() const override { return fake.wall_now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    const bool slept = fake.sleep_for(d, stop);
    // A sleep cut short by a stop request returns false and skips the hook, so the hook counts
    // completed ticks only.
    if (slept && after_sleep) after_sleep();
    return slept;
  }
  FakeClock fake;
  // Set it before the guard starts, since the guard's thread reads it without a lock.
  std::function<void()> after_sleep;
};

class StartupGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWindowShell> shell_ = std::make_shared<FakeWindowShell>();
  std::shared_ptr<StartupState> startup_ = std::make_shared<StartupState>();
};

TEST(StartupTimeout, ParsesTrimmedUnsignedDecimalsElseFortyFive) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t secs;
  };
  // Zero is a value of its own and not a fallback, as it turns the watchdog off. The largest
  // 64-bit number is still accepted, while one more overflows and gives 45.
  const Case cases[] = {
      {std::nullopt, 45}, {" 20 ", 20},   {"+20", 20}, {"\t7\n", 7},     {"0", 0},
      {"-1", 45},         {"abc", 45},    {"", 45},    {"   ", 45},     {"+", 45},
      {"1 2", 45},        {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 45},       {"\xff", 45}, {"٣", 45},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_startup_timeout(c.raw), c.secs) << (c.raw ? *c.raw : "<unset>");
}

TEST_F(StartupGuardTest, ZeroDisablesTheWatchdogWithAnInfoLine) {
  FakeClock clock;
  LogCapture logs(&clock);
  StartupGuard guard(shell_, startup_, clock);
  guard.start(0);
  EXPECT_FALSE(guard.running());
  EXPECT_EQ(logs.matching("[StartupGuard]"),
            std::vector<std::string>{"INFO [StartupGuard] 看门狗已禁用（VELKOR_STARTUP_TIMEOUT_SECS=0）"});
}

TEST_F(StartupGuardTest, SilentStartupFiresOnceAfterTheTimeout) {
  FakeClock clock;
  LogCapture logs(&clock);
  StartupGuard guard(shell_, startup_, clock);
  guard.start(45);
  ASSERT_TRUE(wait_until([&] { return guard.done(); }));
  guard.stop();

  EXPECT_EQ(clock.total_slept(), 45s) << "fires on the first tick at which 45 s of silence have passed";
  // The order counts too: the splash closes only after the main window has been shown and focused.
  EXPECT_EQ(shell_->calls(),
            (std::vector<std::string>{"main.reload", "main.show", "main.set_focus", "splash.close", kHudNotice}));
  const auto fired = logs.matching("[StartupGuard] 前端 45s 无任何启动动静");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].substr(0, 6), "ERROR ");
}

TEST_F(StartupGuardTest, MissingMainWindowStillClosesSplashAndShowsTheNotice) {
  FakeClock clock;
  LogCapture logs(&clock);
  auto shell = std::make_shared<FakeWindowShell>(std::set<std::string>{"splash"});
  // Called directly, without a thread or a wait: the idle time is in milliseconds, the time-out in
  // seconds.
  startup_guard::fire(*shell, 45'999, 45);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"splash.close", kHudNotice}));
  EXPECT_EQ(logs.matching("main 窗口缺失"), std::vector<std::string>{"ERROR [StartupGuard] main 窗口缺失，无法打开主界面"});
  EXPECT_EQ(logs.matching("前端 45s").size(), 1u) << "idle seconds are rounded down";
}

TEST_F(StartupGuardTest, SteadySplashProgressHoldsItOffUntilProgressStops) {
  HookedClock clock;
  const auto start = clock.fake.wall_now();
  int ticks = 0;
  // Both times are written on the guard's thread and read here only after done() and stop().
  std::optional<Clock::Wall::time_point> last_progress;
  std::optional<Clock::Wall::time_point> fired_at;
  // Progress every second tick (6 s) for two minutes, far longer than the 45 s time-out, then silence.
  clock.after_sleep = [&] {
    // The hook runs before the sleep returns to the guard, so a report counts for that same tick.
    // The last one comes on tick 40, at 120 s, and the guard then fires 15 ticks later, at 165 s.
    if (++ticks % 2 == 0 && clock.fake.wall_now() - start <= 120s) {
      emit_splash_progress(*shell_, *startup_, std::nullopt, "loading", clock);
      last_progress = clock.fake.wall_now();
    }
  };
  shell_->on_hud([&] { fired_at = clock.fake.wall_now(); });

  StartupGuard guard(shell_, startup_, clock);
  guard.start(45);
  ASSERT_TRUE(wait_until([&] { return guard.done(); }));
  guard.stop();

  ASSERT_TRUE(last_progress && fired_at);
  EXPECT_GE(*last_progress - start, 120s - 6s);
  EXPECT_GE(*fired_at - *last_progress, 45s);
  // Silence is noticed only at a tick, so firing may come late, but by less than one tick.
  EXPECT_LT(*fired_at - *last_progress, 45s + kStartupGuardTick);
  int notices = 0;
  for (const auto& c : shell_->calls()) notices += c.starts_with("hud.show:") ? 1 : 0;
  EXPECT_EQ(notices, 1);
}

TEST_F(StartupGuardTest, ReadyFrontendEndsTheWatchdogWithoutFiring) {
  HookedClock clock;
  int ticks = 0;
  clock.after_sleep = [&] {
    // Five ticks of 3 s make the 15 s checked below.
    if (++ticks == 5) startup_->finished = true;
  };
  LogCapture logs(&clock.fake);
  StartupGuard guard(shell_, startup_, clock);
  guard.start(45);  // silent throughout: it would fire on the 15th tick
  ASSERT_TRUE(wait_until([&] { return guard.done(); }));
  guard.stop();
  EXPECT_EQ(clock.fake.total_slept(), 15s) << "ends on the first tick after the report";
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_EQ(logs.matching("看门狗退出"), std::vector<std::string>{"INFO [StartupGuard] 前端已就绪，看门狗退出"});
}

TEST_F(StartupGuardTest, StopEndsAWaitingWatchdogWithoutFiring) {
  StartupGuard guard(shell_, startup_);  // the real clock: the first tick is 3 s away
  guard.start(45);
  EXPECT_TRUE(guard.running());
  guard.stop();
  EXPECT_TRUE(shell_->calls().empty());
}

TEST_F(StartupGuardTest, AFailureInsideTheWatchdogIsLoggedAndEndsOnlyTheWatchdog) {
  FakeClock clock;
  LogCapture logs(&clock);
  shell_->set_ui(FakeWindowShell::Ui::Throw);  // the forced opening throws when it looks up the window
  StartupGuard guard(shell_, startup_, clock);
  // A time-out of one tick makes the guard fire after its first sleep.
  guard.start(3);
  ASSERT_TRUE(wait_until([&] { return guard.done(); }));
  guard.stop();
  // An exception that left the thread's function would end the whole test program, so this line
  // being logged also shows that it was caught.
  EXPECT_EQ(logs.matching("[StartupGuard] watchdog failed"),
            std::vector<std::string>{"ERROR [StartupGuard] watchdog failed, no startup fallback: shell torn down"});
}

}  // namespace
}  // namespace velkor::shell
