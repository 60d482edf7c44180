#include "utils/clock.hpp"

#include <gtest/gtest.h>

#include "../support/fake_clock.hpp"

namespace velkor {
namespace {

using namespace std::chrono;
using testing::FakeClock;

TEST(NowUnixMs, MillisecondsSinceTheEpochAndZeroBeforeIt) {
  FakeClock clock(system_clock::time_point(seconds(1'700'000'000) + microseconds(123'999)));
  EXPECT_EQ(now_unix_ms(clock), 1'700'000'000'123);
  clock.set_wall(system_clock::time_point(milliseconds(0)));
  EXPECT_EQ(now_unix_ms(clock), 0);
  clock.set_wall(system_clock::time_point(-hours(24)));  // a clock set before 1970
  EXPECT_EQ(now_unix_ms(clock), 0);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace velkor
