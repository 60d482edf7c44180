// Where the HUD strip is put: the bottom right of the work area at every scale, the user's drag kept while
// it lies on a monitor, the program's own moves never taken for a drag, and the clamp after a scale change.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "src/window/hud_placement.hpp"
#include "support/log_capture.hpp"

namespace velkor::shell::window {
namespace {

HudMonitor monitor(HudRect work, double scale, HudRect whole = {}) {
  if (whole.width == 0) whole = work;
  return {whole, work, scale};
}

TEST(HudPlacement, BottomRightOfTheWorkAreaAtEveryScale) {
  struct Case {
    const char* what;
    HudMonitor primary;
    HudPoint at;
  };
  const Case cases[] = {
      {"scale 1", monitor({0, 0, 1920, 1040}, 1.0), {1600, 966}},
      {"scale 1.5: 450 x 87 with margins 30 and 24", monitor({0, 0, 1920, 1040}, 1.5), {1440, 929}},
      {"a work area beside a panel on the left", monitor({64, 0, 1216, 800}, 1.0, {0, 0, 1280, 800}), {960, 726}},
      {"a work area narrower than the strip: its left edge", monitor({100, 0, 250, 800}, 1.0), {100, 726}},
      {"a work area lower than the strip: its top edge", monitor({0, 40, 800, 50}, 1.0), {480, 40}},
  };
  for (const Case& c : cases) EXPECT_EQ(hud_bottom_right(c.primary), c.at) << c.what;
}

TEST(HudPlacement, ScaledSizesAndMarginsRoundHalfAwayAndStayInRange) {
  EXPECT_EQ(hud_scaled_size(kHudWidth, 1.25), 375u);
  EXPECT_EQ(hud_scaled_size(kHudHeight, 1.25), 73u);  // 72.5 rounds away from zero
  EXPECT_EQ(hud_scaled_size(kHudWidth, -2.0), 0u);
  EXPECT_EQ(hud_scaled_size(kHudWidth, std::nan("")), 0u);
  EXPECT_EQ(hud_scaled_size(kHudWidth, 1e300), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(hud_scaled_margin(kHudBottomMargin, 1.5), 24);
  EXPECT_EQ(hud_scaled_margin(kHudRightMargin, -1.0), -20);
  EXPECT_EQ(hud_scaled_margin(kHudRightMargin, std::nan("")), 0);
  EXPECT_EQ(hud_scaled_margin(kHudRightMargin, -1e300), std::numeric_limits<std::int32_t>::min());
}

TEST(HudPlacement, OnScreenCountsLeftAndTopEdgesOnly) {
  const std::vector<HudRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_TRUE(hud_on_screen(two, {0, 0}));
  EXPECT_TRUE(hud_on_screen(two, {1920, 1023}));
  EXPECT_FALSE(hud_on_screen(two, {3200, 10}));
  EXPECT_FALSE(hud_on_screen(two, {10, 1080}));
  EXPECT_FALSE(hud_on_screen(two, {-1, 10}));
  EXPECT_FALSE(hud_on_screen(two, kHudParking));
  EXPECT_FALSE(hud_on_screen({}, {10, 10}));
}

TEST(HudPlacement, ADragIsKeptWhileItsPointIsOnAMonitor) {
  const HudMonitor primary = monitor({0, 0, 1920, 1040}, 1.0, {0, 0, 1920, 1080});
  const std::vector<HudRect> both = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const std::vector<HudRect> one = {{0, 0, 1920, 1080}};
  HudPlacement place;
  EXPECT_EQ(place.show_position(primary, both), (HudPoint{1600, 966}));

  // The program's own move comes back from the window system: not a drag. Nor is the parking move.
  place.moved_by_program({1600, 966});
  EXPECT_FALSE(place.moved({1600, 966}, both));
  place.moved_by_program(kHudParking);
  EXPECT_FALSE(place.moved(kHudParking, both));
  // A move to no monitor is not taken either.
  EXPECT_FALSE(place.moved({-500, -500}, both));
  EXPECT_FALSE(place.user_moved());
  EXPECT_EQ(place.show_position(primary, both), (HudPoint{1600, 966}));

  // The user drags it onto the second monitor: every later show puts it there.
  EXPECT_TRUE(place.moved({2000, 100}, both));
  EXPECT_TRUE(place.user_moved());
  EXPECT_EQ(place.show_position(primary, both), (HudPoint{2000, 100}));
  // That monitor unplugged: the bottom right again; plugged back: the user's point again.
  EXPECT_EQ(place.show_position(primary, one), (HudPoint{1600, 966}));
  EXPECT_EQ(place.show_position(primary, both), (HudPoint{2000, 100}));

  // Shown again, the window manager first maps the strip where it kept it, then moves it as asked: what it
  // reports before the echo of the program's move is not the user's.
  place.moved_by_program({2000, 100});
  EXPECT_FALSE(place.moved({0, 0}, both));
  EXPECT_FALSE(place.moved({2000, 100}, both));
  EXPECT_EQ(place.user_position(), (HudPoint{2000, 100}));
  // A drag the user starts before that echo is theirs all the same.
  place.moved_by_program({1600, 966});
  place.drag_started();
  EXPECT_TRUE(place.moved({700, 400}, both));
  EXPECT_EQ(place.user_position(), (HudPoint{700, 400}));

  // A drag that ends exactly where the program last put the strip is not recorded.
  place.moved_by_program({300, 300});
  place.drag_started();
  EXPECT_FALSE(place.moved({300, 300}, both));
  EXPECT_EQ(place.user_position(), (HudPoint{700, 400}));
}

TEST(HudPlacement, AScaleChangeAnchorsOrClampsTheUsersPoint) {
  const std::optional<HudMonitor> primary = monitor({0, 0, 1920, 1080}, 2.0);
  const std::vector<HudRect> screen = {{0, 0, 1920, 1080}};
  {
    velkor::testing::LogCapture log;
    HudPlacement place;
    EXPECT_EQ(place.rescaled(2.0, primary).kind, HudRescale::Kind::Anchor);
    EXPECT_EQ(log.matching("[HUD]"), std::vector<std::string>{"INFO [HUD] 缩放变化为 2，重新贴回工作区右下角"});
  }
  {
    velkor::testing::LogCapture log;
    HudPlacement place;
    ASSERT_TRUE(place.moved({1700, 1000}, screen));
    const HudRescale change = place.rescaled(2.0, primary);
    EXPECT_EQ(change.kind, HudRescale::Kind::Move);
    EXPECT_EQ(change.to, (HudPoint{1320, 964}));
    EXPECT_EQ(place.user_position(), (HudPoint{1320, 964}));
    EXPECT_EQ(log.matching("[HUD]"), std::vector<std::string>{"INFO [HUD] 缩放变化后用户位置越界 (1700x1000 → 1320x964)，夹回工作区"});
  }
  {
    velkor::testing::LogCapture log;
    HudPlacement place;
    ASSERT_TRUE(place.moved({100, 100}, screen));
    EXPECT_EQ(place.rescaled(2.0, primary).kind, HudRescale::Kind::Nothing);
    EXPECT_EQ(place.rescaled(2.0, std::nullopt).kind, HudRescale::Kind::Nothing);
    EXPECT_EQ(place.user_position(), (HudPoint{100, 100}));
    EXPECT_TRUE(log.matching("[HUD]").empty());
  }
}

}  // namespace
}  // namespace velkor::shell::window
