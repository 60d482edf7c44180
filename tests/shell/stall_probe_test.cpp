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

}  // namespace
}  // namespace velkor::shell
