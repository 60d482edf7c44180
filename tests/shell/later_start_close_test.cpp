// A close of the main window weighed against the later start answered before it arrived: the X server's
// order of the two decides, across the wrap of its clock, and only while the start is recent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "src/window/later_start_close.hpp"

namespace velkor::shell::window {
namespace {

using std::chrono::milliseconds;

TEST(LaterStartClose, TheCloseAskedBeforeTheStartIsNotTaken) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* what;
    std::uint32_t start_server_time;  // 0: no X server time (off X11)
    std::uint32_t close_user_time;
    milliseconds close_after;
    bool predates;
  };
  const Case cases[] = {
      {"clicked before the start, passed on late", 50'000, 49'700, milliseconds(120), true},
      {"clicked after the start", 50'000, 50'300, milliseconds(400), false},
      {"the same moment: not before", 50'000, 50'000, milliseconds(10), false},
      {"before the start, across the clock's wrap", 20, 0xFFFF'FF00u, milliseconds(50), true},
      {"after the start, across the clock's wrap", 0xFFFF'FF00u, 20, milliseconds(50), false},
      {"no user time at all (a window manager's close without one)", 50'000, 0, milliseconds(50), false},
      {"the start had no server time", 0, 49'700, milliseconds(50), false},
      {"arriving past the bound after the start", 50'000, 49'700, kLaterStartCloseBound + milliseconds(1), false},
      {"arriving on the bound", 50'000, 49'700, kLaterStartCloseBound, true},
  };
  for (const auto& c : cases) {
    LaterStartClose order;
    order.started(c.start_server_time, t0);
    EXPECT_EQ(order.predates_start(c.close_user_time, t0 + c.close_after), c.predates) << c.what;
  }
}

TEST(LaterStartClose, OnlyTheLastStartCounts) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LaterStartClose order;
  EXPECT_FALSE(order.predates_start(49'700, t0)) << "no start answered yet";
  order.started(50'000, t0);
  order.started(60'000, t0 + milliseconds(100));
  EXPECT_TRUE(order.predates_start(55'000, t0 + milliseconds(150))) << "before the second start";
  // A start off X11 forgets the one before it: nothing is known of the order any more.
  order.started(0, t0 + milliseconds(200));
  EXPECT_FALSE(order.predates_start(55'000, t0 + milliseconds(250)));
}

}  // namespace
}  // namespace velkor::shell::window
