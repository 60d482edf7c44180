#include "utils/cancel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "utils/clock.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(CancelFlag, CopiesShareOneFlagAndWakeWaiters) {
  CancelFlag flag;
  const CancelFlag copy = flag;
  EXPECT_TRUE(copy.same_as(flag));
  EXPECT_FALSE(CancelFlag().same_as(flag));
  EXPECT_FALSE(copy.wait_for(10ms)) << "times out while not cancelled";

  std::jthread canceller([flag] {
    std::this_thread::sleep_for(20ms);
    flag.cancel();
  });
  EXPECT_TRUE(copy.wait_for(30s));
  EXPECT_TRUE(flag.is_cancelled());
  copy.reset();
  EXPECT_FALSE(flag.is_cancelled());
}

// A reset starts a new generation: a token taken before keeps its stop, so work the previous run gave up
// is never un-cancelled by the next run's start.
TEST(CancelFlag, ResetLeavesEarlierTokensStopped) {
  CancelFlag flag;
  const std::stop_token first = flag.token();
  EXPECT_FALSE(first.stop_requested());
  flag.cancel();
  EXPECT_TRUE(first.stop_requested());
  EXPECT_TRUE(flag.token().stop_requested());
  flag.reset();
  EXPECT_FALSE(flag.is_cancelled());
  EXPECT_TRUE(first.stop_requested()) << "the earlier generation stays stopped";
  const std::stop_token second = flag.token();
  EXPECT_FALSE(second.stop_requested());
  flag.reset();  // nothing to renew while not cancelled
  flag.cancel();
  EXPECT_TRUE(second.stop_requested());
}

// The switch a front end raises stops the run in progress, and only it: each run takes a generation of its
// own, so a stop of an earlier run (raised late, or by the run itself) never reaches the next one, and a
// stop raised before a run began is not lost.
TEST(CancelFlag, EachRunTakesItsOwnGenerationAndTheSwitchStopsTheCurrentOne) {
  CancelFlag flag;
  const RunCtx first = flag.begin_run("owner-1");
  EXPECT_EQ(first.execution_owner(), "owner-1");
  EXPECT_FALSE(first.stop_requested());
  flag.cancel();
  EXPECT_TRUE(first.stop_requested()) << "the switch stops the run in progress";
  EXPECT_TRUE(flag.is_cancelled());

  flag.reset();
  const RunCtx second = flag.begin_run();
  EXPECT_FALSE(second.stop_requested()) << "a new run is not stopped by the previous run's stop";
  EXPECT_NE(second.run_id(), first.run_id());
  first.request_stop();  // late, from the earlier run's own code
  EXPECT_FALSE(second.stop_requested());

  // The run stops itself (a sub-task the user ended): the switch reads stopped until it is reset.
  second.request_stop();
  EXPECT_TRUE(flag.is_cancelled());
  flag.reset();
  flag.cancel();  // raised before the next run begins
  const RunCtx third = flag.begin_run();
  EXPECT_TRUE(third.stop_requested()) << "a stop raised before the run began is kept";
  flag.reset();
  const RunCtx fourth = flag.begin_run();
  EXPECT_FALSE(fourth.stop_requested());
  EXPECT_TRUE(third.stop_requested());
}

// A call outside any run (a tool run by hand) is stopped by a stop raised while it runs, in step with the run
// in progress, and never by one raised before it began; the switch itself stays raised for the stopped run.
TEST(CancelFlag, ACallOutsideARunHearsOnlyTheStopsRaisedAfterItBegan) {
  CancelFlag flag;
  const RunCtx run = flag.begin_run();
  const std::stop_token beside_run = flag.call_token();
  flag.cancel();
  EXPECT_TRUE(run.stop_requested());
  EXPECT_TRUE(beside_run.stop_requested()) << "the stop ends what runs beside the run too";

  const std::stop_token after_stop = flag.call_token();
  EXPECT_FALSE(after_stop.stop_requested()) << "the earlier stop was the run's";
  EXPECT_TRUE(flag.is_cancelled()) << "the stopped run still reads its stop";
  flag.cancel();
  EXPECT_TRUE(after_stop.stop_requested());

  const std::stop_token next = flag.call_token();
  EXPECT_FALSE(next.stop_requested());
  flag.reset();
  flag.cancel();
  EXPECT_TRUE(next.stop_requested()) << "a call begun before the reset still hears the next stop";
}

TEST(RunCtx, AChildStopsWithItsRunAndAloneLeavesTheRunGoing) {
  const RunCtx run({}, StopSource(), "owner");
  const RunCtx sub = run.child();
  EXPECT_EQ(sub.run_id(), run.run_id());
  EXPECT_EQ(sub.execution_owner(), "owner");
  sub.request_stop();
  EXPECT_FALSE(run.stop_requested());
  const RunCtx other = run.child();
  run.request_stop();
  EXPECT_TRUE(other.stop_requested());
  EXPECT_EQ(run.with_owner(std::nullopt).execution_owner(), std::nullopt);
  EXPECT_TRUE(run.with_owner(std::nullopt).stop_requested()) << "the same run under another owner";
}

TEST(StopSource, ParentsStopTheirChildrenAndAChildStopsAlone) {
  const StopSource run;
  const StopSource call_a = run.child();
  const StopSource call_b = run.child();
  const StopSource nested = call_a.child();

  EXPECT_TRUE(call_b.request_stop());
  EXPECT_FALSE(call_b.request_stop()) << "only the first request stops";
  EXPECT_TRUE(call_b.stop_requested());
  EXPECT_FALSE(run.stop_requested());
  EXPECT_FALSE(call_a.stop_requested());

  run.request_stop();
  EXPECT_TRUE(call_a.stop_requested());
  EXPECT_TRUE(nested.stop_requested()) << "through every level";
  EXPECT_TRUE(run.child().stop_requested()) << "a child of a stopped parent starts stopped";
  EXPECT_FALSE(StopSource::linked_to(std::stop_token()).stop_requested()) << "no parent, never stopped by one";
}

TEST(StopSource, AWaiterWakesOnTheStopNotTheTimeOut) {
  const StopSource run;
  const StopSource call = run.child();
  std::jthread stopper([run] { run.request_stop(); });
  EXPECT_TRUE(wait_for_stop(call.token(), 30s));
  EXPECT_FALSE(wait_for_stop(StopSource().token(), 10ms));
  EXPECT_FALSE(wait_for_stop(std::stop_token(), 300s)) << "a token that can never stop returns at once";
}

TEST(SystemClock, SleepEndsEarlyWhenCancelled) {
  CancelFlag flag;
  EXPECT_TRUE(system_clock().sleep_for(1ms, flag.token()));
  std::jthread canceller([flag] {
    std::this_thread::sleep_for(20ms);
    flag.cancel();
  });
  EXPECT_FALSE(system_clock().sleep_for(30s, flag.token()));
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace velkor
