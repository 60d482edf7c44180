#include "src/stall_probe.hpp"

#include <gtest/gtest.h>

#include "guard_test_support.hpp"

namespace velkor::shell {
namespace {

using namespace testing;

constexpr const char* kStallTag = "[STALL-PROBE] 主线程停摆";

class StallProbeTest : public ::testing::Test {
 protected:
  // The fake clock makes the 15 s sleeps instant; the reply wait is real time, so it is set per test.
  StallProbe make(std::chrono::milliseconds reply_wait) {
    return StallProbe(shell_, [] { return std::size_t{3}; }, clock_, {.interval = 15s, .reply_wait = reply_wait});
  }

  FakeClock clock_;
  LogCapture logs_{&clock_};
  std::shared_ptr<FakeWindowShell> shell_ = std::make_shared<FakeWindowShell>();
};

TEST_F(StallProbeTest, ResponsiveUiThreadLeavesNoTrace) {
  auto probe = make(1h);
  probe.start();
  ASSERT_TRUE(wait_until([&] { return shell_->posts() >= 5; }));
  probe.stop();
  EXPECT_TRUE(logs_.matching("[STALL-PROBE]").empty());
}

TEST_F(StallProbeTest, FrozenUiThreadIsLoggedEveryRoundWithIdleConnections) {
  shell_->set_ui(FakeWindowShell::Ui::Hold);
  auto probe = make(20ms);
  probe.start();
  ASSERT_TRUE(wait_until([&] { return logs_.matching(kStallTag).size() >= 3; }));
  probe.stop();

  const auto lines = logs_.matching(kStallTag);
  EXPECT_EQ(lines.front(),
            "ERROR [STALL-PROBE] 主线程停摆 >20ms（run_on_main_thread 未在时限内执行）——界面此刻无响应。连接池可用 3；"
            "排查是否有同步命令体/长事务占住主线程。");
  // The thread thaws: the late tasks find their rounds over and do nothing.
  shell_->run_held();
}

TEST_F(StallProbeTest, DiscardedTaskCountsAsAMissWithoutWaitingOutTheWait) {
  shell_->set_ui(FakeWindowShell::Ui::Discard);
  auto probe = make(1h);  // were the discard not noticed, the first round alone would outlast the test
  probe.start();
  ASSERT_TRUE(wait_until([&] { return logs_.matching(kStallTag).size() >= 2; }));
  probe.stop();
  EXPECT_NE(logs_.matching(kStallTag).front().find(">3600000ms"), std::string::npos);
}

TEST_F(StallProbeTest, RefusedPostIsSkippedSilently) {
  shell_->set_ui(FakeWindowShell::Ui::Refuse);
  auto probe = make(1h);
  probe.start();
  ASSERT_TRUE(wait_until([&] { return shell_->posts() >= 3; }));
  probe.stop();
  EXPECT_TRUE(logs_.matching("[STALL-PROBE]").empty());
}

TEST_F(StallProbeTest, AnExceptionFromTheShellIsLoggedAndEndsOnlyTheProbe) {
  shell_->set_ui(FakeWindowShell::Ui::Throw);
  auto probe = make(1h);
  probe.start();
  ASSERT_TRUE(wait_until([&] { return !logs_.matching("[STALL-PROBE] 探针线程异常退出").empty(); }));
  probe.stop();
  EXPECT_EQ(logs_.matching("[STALL-PROBE]"),
            std::vector<std::string>{"ERROR [STALL-PROBE] 探针线程异常退出，主线程停摆将不再留证：shell torn down"});
}

TEST_F(StallProbeTest, StopCutsAPendingWaitShortAndLogsNothing) {
  shell_->set_ui(FakeWindowShell::Ui::Hold);
  auto probe = make(1h);  // a stop that waited this out would exceed the test's time-out
  probe.start();
  ASSERT_TRUE(wait_until([&] { return shell_->posts() >= 1; }));
  probe.stop();
  EXPECT_FALSE(probe.running());
  EXPECT_TRUE(logs_.matching("[STALL-PROBE]").empty());
  shell_->run_held();
}

// A loop that reports its turns to the probe: each posted task runs in a turn of its own, unless the loop
// is frozen (the task is held, no turn) or the turn that runs the next task never ends.
class ReportingLoop : public FakeWindowShell {
 public:
  enum class Turn { Ends, NextNeverEnds, Frozen };

  Status post_to_ui(std::function<void()> task) override {
    if (turn_ == Turn::Frozen) return FakeWindowShell::post_to_ui(std::move(task));
    probe_->loop_woke();
    auto posted = FakeWindowShell::post_to_ui(std::move(task));
    if (turn_ == Turn::NextNeverEnds) {
      set_ui(Ui::Hold);
      turn_ = Turn::Frozen;
    } else {
      probe_->loop_waiting();
    }
    return posted;
  }
  // A turn for something else than the probe.
  void other_turn(bool ends) {
    probe_->loop_woke();
    if (ends) probe_->loop_waiting();
  }
  void set_turn(Turn turn) {
    if (turn == Turn::Frozen) set_ui(Ui::Hold);
    turn_ = turn;
  }

  StallProbe* probe_ = nullptr;
  std::atomic<Turn> turn_{Turn::Ends};
};

class StallProbeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->probe_ = &probe_;
    shell_->other_turn(true);  // the loop reports from its first turn on
    probe_.start();
    ASSERT_TRUE(wait_until([&] { return probe_.resting(); }));
  }
  void TearDown() override {
    probe_.stop();
    shell_->run_held();
  }

  FakeClock clock_;
  LogCapture logs_{&clock_};
  std::shared_ptr<ReportingLoop> shell_ = std::make_shared<ReportingLoop>();
  StallProbe probe_{shell_, [] { return std::size_t{3}; }, clock_, {.interval = 15s, .reply_wait = 20ms}};
};

TEST_F(StallProbeLoopTest, AWaitingLoopLetsTheProbeRestUntilItsNextTurn) {
  // Resting, the probe posts nothing however far the (fake) clock runs; each turn of the loop brings one
  // round, after which it rests again.
  for (int turn = 0; turn < 3; ++turn) {
    const auto before = shell_->posts();
    shell_->other_turn(true);
    ASSERT_TRUE(wait_until([&] { return shell_->posts() > before && probe_.resting(); }));
    EXPECT_EQ(shell_->posts(), before + 1);
  }
  EXPECT_TRUE(logs_.matching("[STALL-PROBE]").empty());
}

// A freeze begins with a turn of the loop: one that never ends, whether it began for something else or ran
// the probe's own ping before it stuck, is probed every round and logged, and the probe no longer rests.
TEST_F(StallProbeLoopTest, ATurnThatNeverEndsIsProbedAndLoggedEveryRound) {
  struct Case {
    const char* name;
    std::function<void(ReportingLoop&)> freeze;
  };
  const Case cases[] = {
      {"a turn for something else", [](ReportingLoop& loop) {
         loop.set_turn(ReportingLoop::Turn::Frozen);
         loop.other_turn(false);
       }},
      {"the ping's own turn", [](ReportingLoop& loop) {
         loop.set_turn(ReportingLoop::Turn::NextNeverEnds);
         loop.other_turn(true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_.stop();
    shell_->run_held();
    shell_->set_ui(FakeWindowShell::Ui::RunNow);
    shell_->set_turn(ReportingLoop::Turn::Ends);
    probe_.start();
    ASSERT_TRUE(wait_until([&] { return probe_.resting(); }));
    const auto logged = logs_.matching(kStallTag).size();

    c.freeze(*shell_);
    ASSERT_TRUE(wait_until([&] { return logs_.matching(kStallTag).size() >= logged + 3; }));
    EXPECT_FALSE(probe_.resting());
  }
}

TEST_F(StallProbeLoopTest, StopEndsARest) {
  probe_.stop();
  EXPECT_FALSE(probe_.running());
  EXPECT_TRUE(logs_.matching("[STALL-PROBE]").empty());
}

}  // namespace
}  // namespace velkor::shell
