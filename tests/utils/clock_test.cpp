/*
 * Checks the wall-clock reading in whole milliseconds and the sleep until a wall-clock deadline.
 * The first uses a fake clock set to exact instants, the second the real clock with short or
 * already past deadlines, and day-long ones that a stop has to end.
 */
#include "utils/clock.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "../support/fake_clock.hpp"

namespace velkor {
namespace {

using namespace std::chrono;
using testing::FakeClock;

TEST(NowUnixMs, MillisecondsSinceTheEpochAndZeroBeforeIt) {
  // The 999 microseconds past 123 ms are cut off, not rounded up to 124.
  FakeClock clock(system_clock::time_point(seconds(1'700'000'000) + microseconds(123'999)));
  EXPECT_EQ(now_unix_ms(clock), 1'700'000'000'123);
  clock.set_wall(system_clock::time_point(milliseconds(0)));
  EXPECT_EQ(now_unix_ms(clock), 0);
  clock.set_wall(system_clock::time_point(-hours(24)));  // a clock set before 1970
  EXPECT_EQ(now_unix_ms(clock), 0);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

// The real clock waits for a deadline of the wall clock, ended early only by its stop.
TEST(RealClock, SleepsUntilAWallClockDeadlineOrItsStop) {
  const Clock& clock = velkor::system_clock();
  const auto deadline = clock.wall_now() + milliseconds(20);
  EXPECT_TRUE(clock.sleep_until(deadline));
  EXPECT_GE(clock.wall_now(), deadline);
  EXPECT_TRUE(clock.sleep_until(clock.wall_now() - hours(1))) << "a deadline past returns at once";

  std::stop_source stop;
  // The stop may land before or during the sleep below; both must give false.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(clock.sleep_until(clock.wall_now() + hours(24), stop.get_token()));
  EXPECT_FALSE(clock.sleep_until(clock.wall_now() + hours(24), stop.get_token())) << "once stopped, no wait";
}

}  // namespace
}  // namespace velkor
