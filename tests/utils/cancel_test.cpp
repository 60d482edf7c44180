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

TEST(SystemClock, SleepEndsEarlyWhenCancelled) {
  CancelFlag flag;
  EXPECT_TRUE(system_clock().sleep_for(1ms, &flag));
  std::jthread canceller([flag] {
    std::this_thread::sleep_for(20ms);
    flag.cancel();
  });
  EXPECT_FALSE(system_clock().sleep_for(30s, &flag));
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace velkor
