// Captures against a real X server: pixels the test window painted, the root as ImageMagick's import reads
// it, RandR monitors defined with xrandr, and the geometry check of a capture.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "browser/monitors.hpp"
#include "desktop/capture.hpp"
#include "desktop/linux_window.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

namespace velkor::desktop {
namespace {

using testing::run_tool;
using testing::shared_x_display;
using testing::TestWindow;

using Rgba = std::array<std::uint8_t, 4>;
Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};
constexpr Rgba kNothing{0, 0, 0, 0};

std::string capture_error_text(const auto& r) { return r ? std::string("succeeded") : r.error().text(); }

class Capture : public ::testing::Test {
 protected:
  void SetUp() override { shared_x_display(); }
};

TEST_F(Capture, PrimaryDisplayEqualsImportOfTheRoot) {
  TestWindow w("painted", 200, 150, 300, 200);
  auto frame = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(frame) << capture_error_text(frame);
  EXPECT_EQ(frame->image.width, 1280u);
  EXPECT_EQ(frame->image.height, 800u);
  EXPECT_FALSE(frame->from_window);
  EXPECT_TRUE(std::holds_alternative<PrimaryDisplay>(frame->scope));
  // The window manager may still be redrawing after an earlier test's windows: wait for a screen both
  // readers agree on.
  EXPECT_TRUE(testing::wait_until([&] {
    frame = capture(Target::window(0), PrimaryDisplay{});
    const std::string reference = run_tool("import", {"-window", "root", "-depth", "8", "rgba:-"});
    return frame && reference.size() == frame->image.pixels.size() &&
           std::memcmp(reference.data(), frame->image.pixels.data(), reference.size()) == 0;
  }));
  auto again = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, frame->id);
  EXPECT_GE(again->captured_at, frame->captured_at);
}

TEST_F(Capture, WindowAndRegionShowThePaintedQuadrants) {
  TestWindow w("quadrants", 100, 120, 200, 100);
  auto geometry = scope_geometry(Target::window(w.id()), WindowScope{});
  ASSERT_TRUE(geometry) << capture_error_text(geometry);
  auto info = window_info(w.id());
  EXPECT_EQ(geometry->x, (*info)["x"]);
  EXPECT_EQ(geometry->y, (*info)["y"]);
  EXPECT_EQ(*geometry, (ScreenRect{geometry->x, geometry->y, 200, 100}));

  auto shot = capture_with_geometry(Target::window(w.id()), WindowScope{});
  ASSERT_TRUE(shot) << capture_error_text(shot);
  const RgbaImage& img = shot->first.image;
  ASSERT_EQ(img.width, 200u);
  ASSERT_EQ(img.height, 100u);
  EXPECT_TRUE(shot->first.from_window);
  EXPECT_EQ(shot->second, *geometry);
  EXPECT_EQ(pixel(img, 0, 0), kRed);
  EXPECT_EQ(pixel(img, 199, 0), kGreen);
  EXPECT_EQ(pixel(img, 0, 99), kBlue);
  EXPECT_EQ(pixel(img, 199, 99), kWhite);

  // A region over the window's middle, and the square around its centre.
  auto region = capture(Target::window(0), Region{geometry->x + 90, geometry->y + 40, 20, 20});
  ASSERT_TRUE(region);
  EXPECT_EQ(pixel(region->image, 0, 0), kRed);
  EXPECT_EQ(pixel(region->image, 19, 0), kGreen);
  EXPECT_EQ(pixel(region->image, 0, 19), kBlue);
  EXPECT_EQ(pixel(region->image, 19, 19), kWhite);
  auto around = capture(Target::window(0), Around{geometry->x + 100, geometry->y + 50, 10});
  ASSERT_TRUE(around);
  EXPECT_EQ(std::get<Region>(around->scope), (Region{geometry->x + 90, geometry->y + 40, 20, 20}));
  EXPECT_EQ(around->image, region->image);
}

TEST_F(Capture, RegionsOutsideAndSizeLimits) {
  // The part beyond the screen stays transparent black; the rest is the screen's opaque pixels.
  auto partly = capture_desktop_region(-10, -20, 30, 40);
  ASSERT_TRUE(partly) << capture_error_text(partly);
  EXPECT_EQ(pixel(partly->image, 0, 0), kNothing);
  EXPECT_EQ(pixel(partly->image, 9, 19), kNothing);
  EXPECT_EQ(pixel(partly->image, 10, 20)[3], 255);
  auto beyond = capture_desktop_region(1270, 790, 20, 20);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(pixel(beyond->image, 9, 9)[3], 255);
  EXPECT_EQ(pixel(beyond->image, 10, 10), kNothing);

  EXPECT_EQ(capture_error_text(capture_desktop_region(5000, 5000, 10, 10)), "capture region outside connected displays");
  EXPECT_TRUE(capture_desktop_region(0, 0, 8000, 8000));
  EXPECT_EQ(capture_error_text(capture_desktop_region(0, 0, 8001, 8000)), "invalid capture region dimensions");
  EXPECT_EQ(capture_error_text(capture_desktop_region(0, 0, 0, 10)), "invalid capture region dimensions");

  EXPECT_EQ(scope_geometry(Target::window(0), Around{5, 5, 0}).value(), (ScreenRect{5, 5, 0, 0}));
  EXPECT_EQ(capture_error_text(capture(Target::window(0), Around{5, 5, 0})), "invalid capture region dimensions");
  EXPECT_EQ(capture_error_text(scope_geometry(Target::window(0), Around{5, 5, -1})), "invalid radius");
  EXPECT_EQ(capture_error_text(scope_geometry(Target::window(0), Around{INT32_MIN + 5, 0, 10})), "invalid x");
  EXPECT_EQ(capture_error_text(scope_geometry(Target::window(0), Around{0, INT32_MIN, 1})), "invalid y");
  auto e = capture_desktop_region(0, 0, 0, 1);
  EXPECT_EQ(e.error().display(), "截图失败: invalid capture region dimensions");
}

TEST_F(Capture, WindowScopesNeverFallBackToTheScreen) {
  const auto named = Target::named("app", "title");
  EXPECT_EQ(capture_error_text(capture(named, WindowScope{})), "window target required; refusing fullscreen substitution");
  EXPECT_EQ(capture_error_text(capture_with_geometry(named, WindowScope{})), "window target required");
  for (std::int64_t hwnd : {std::int64_t{0x7ffffff}, std::int64_t{-1}, std::int64_t{1} << 33}) {
    EXPECT_EQ(capture_error_text(capture(Target::window(hwnd), WindowScope{})),
              "window " + std::to_string(hwnd) + " unavailable; check Screen Recording permission");
    EXPECT_EQ(capture_error_text(capture_with_geometry(Target::window(hwnd), WindowScope{})),
              "window " + std::to_string(hwnd) + " unavailable");
  }
}

TEST_F(Capture, AWindowMovedDuringTheCaptureIsRefused) {
  TestWindow w("moving", 60, 60, 120, 80);
  const auto target = Target::window(w.id());
  auto refused = capture_with_geometry(target, WindowScope{}, [&](const Target& t, const CaptureScope& s) {
    const auto before = scope_geometry(t, s).value();
    EXPECT_TRUE(window_move(w.id(), 400, 300));
    EXPECT_TRUE(testing::wait_until([&] { return scope_geometry(t, s).value() != before; }));
    return capture(t, s);
  });
  EXPECT_EQ(capture_error_text(refused), "窗口或显示器在截图期间发生变化，请重新截图");
  // Standing still, the same window is captured.
  EXPECT_TRUE(capture_with_geometry(target, WindowScope{}));
}

// The server refuses to read a window that is not viewable (BadMatch). A capture of a window that is being
// mapped waits for it to become viewable and reads it then; one that stays hidden, or is minimised, is
// refused with what to do.
TEST_F(Capture, AWindowMappedWhileItIsCapturedIsReadOnceViewable) {
  TestWindow w("mapping", 80, 90, 160, 100);
  const auto hidden = [&] {
    const std::size_t from = w.log().line_count();
    w.log().send("hide");
    return w.log().wait_line([](const std::string& l) { return l == "unmapped"; }, from).has_value();
  };
  ASSERT_TRUE(hidden());
  // Shown once the capture waits for it: the capture's connection then listens for the window's
  // visibility changes, which the server lists among the window's selected events.
  auto pending = std::async(std::launch::async, [&] { return capture(Target::window(w.id()), WindowScope{}); });
  const auto waiting = [&] {
    return run_tool("xwininfo", {"-id", std::to_string(w.id()), "-events"}).find("VisibilityChange") != std::string::npos;
  };
  const bool seen_waiting = testing::wait_until(waiting);
  w.log().send("show");
  ASSERT_TRUE(seen_waiting);
  auto frame = pending.get();
  ASSERT_TRUE(frame) << capture_error_text(frame);
  EXPECT_TRUE(frame->from_window);
  EXPECT_EQ(frame->image.width, 160u);
  EXPECT_EQ(frame->image.height, 100u);
  // The wait gave the window its events back.
  EXPECT_TRUE(testing::wait_until([&] { return !waiting(); }));

  ASSERT_TRUE(hidden());
  EXPECT_EQ(capture_error_text(capture(Target::window(w.id()), WindowScope{})),
            "window " + std::to_string(w.id()) +
                " is not shown (not mapped yet, hidden or minimised); show it and capture again");
}

TEST_F(Capture, AMinimisedWindowIsRefusedAtOnce) {
  TestWindow w("minimised", 100, 100, 120, 80);
  run_tool("xdotool", {"windowminimize", std::to_string(w.id())});
  // Minimised once the window manager says so in the window's WM_STATE and has taken it off the screen.
  ASSERT_TRUE(testing::wait_until([&] {
    return run_tool("xprop", {"-id", std::to_string(w.id()), "WM_STATE"}).find("Iconic") != std::string::npos &&
           run_tool("xwininfo", {"-id", std::to_string(w.id())}).find("IsViewable") == std::string::npos;
  }));
  EXPECT_EQ(capture_error_text(capture(Target::window(w.id()), WindowScope{})),
            "window " + std::to_string(w.id()) + " is minimised; restore it and capture again");
}

// A frame's pixels are its own while it lives, however many frames are taken after it: more frames held at
// once than the capture keeps shared memory for, then the screen changed under them.
TEST_F(Capture, HeldFramesKeepTheirPixelsWhileLaterOnesAreTaken) {
  std::vector<Frame> held;
  std::vector<RgbaImage> copies;
  {
    std::optional<TestWindow> w(std::in_place, "held", 300, 200, 200, 100);
    auto geometry = scope_geometry(Target::window(w->id()), WindowScope{});
    ASSERT_TRUE(geometry) << capture_error_text(geometry);
    const auto x = static_cast<std::uint32_t>(geometry->x) + 10, y = static_cast<std::uint32_t>(geometry->y) + 10;
    for (int i = 0; i < 6; ++i) {
      auto frame = capture(Target::window(0), PrimaryDisplay{});
      ASSERT_TRUE(frame) << capture_error_text(frame);
      ASSERT_EQ(pixel(frame->image, x, y), kRed);
      copies.push_back(frame->image);
      held.push_back(std::move(*frame));
    }
    // Gone from the screen: the frames taken now show what lies under it.
    w.reset();
    EXPECT_TRUE(testing::wait_until([&] {
      auto now = capture(Target::window(0), PrimaryDisplay{});
      return now && pixel(now->image, x, y) != kRed;
    }));
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].image == copies[i]) << "frame " << i;
  // Let go of, their memory is read into again.
  held.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(capture(Target::window(0), PrimaryDisplay{}));
}

// A frame outlives the connection it was read on, and the one after it reads a new display.
TEST(CaptureConnection, AFrameOutlivesItsDisplay) {
  testing::ScopedEnv env;
  std::optional<testing::XDisplay> first(std::in_place, 320, 200, false);
  env.set("DISPLAY", first->name());
  auto a = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(a) << capture_error_text(a);
  const RgbaImage copy = a->image;
  testing::XDisplay second(640, 480, false);
  env.set("DISPLAY", second.name());
  auto b = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(b) << capture_error_text(b);
  EXPECT_EQ(b->image.width, 640u);
  first.reset();
  EXPECT_TRUE(a->image == copy);
  a->image = RgbaImage();
  ASSERT_TRUE(capture(Target::window(0), PrimaryDisplay{}));
}

// Captures keep their connection between calls: it follows DISPLAY to another server, and one whose server
// went away is never read from again (the call fails, as any capture without a display does).
TEST(CaptureConnection, FollowsDisplayAndLeavesAServerThatWentAway) {
  testing::ScopedEnv env;
  std::optional<testing::XDisplay> small(std::in_place, 320, 200, false);
  env.set("DISPLAY", small->name());
  auto a = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(a) << capture_error_text(a);
  EXPECT_EQ(a->image.width, 320u);
  {
    testing::XDisplay big(640, 480, false);
    env.set("DISPLAY", big.name());
    for (int i = 0; i < 2; ++i) {
      auto b = capture(Target::window(0), PrimaryDisplay{});
      ASSERT_TRUE(b) << capture_error_text(b);
      EXPECT_EQ(b->image.width, 640u);
      EXPECT_EQ(b->image.height, 480u);
    }
    env.set("DISPLAY", small->name());
    auto back = capture_desktop_region(0, 0, 320, 200);
    ASSERT_TRUE(back) << capture_error_text(back);
    EXPECT_EQ(pixel(back->image, 319, 199)[3], 255);
    env.set("DISPLAY", big.name());
    ASSERT_TRUE(capture(Target::window(0), PrimaryDisplay{}));
  }
  // The server of the kept connection has gone: the call opens a new connection instead of reading the dead
  // one, and finds no server there (or, where other suites start displays meanwhile, one that took the
  // display number: then its frame, never a failure of the old connection).
  const auto gone = capture(Target::window(0), PrimaryDisplay{});
  if (!gone) {
    EXPECT_TRUE(capture_error_text(gone).starts_with("cannot connect to the X server")) << capture_error_text(gone);
  }
  small.reset();
  env.set("DISPLAY", shared_x_display().name());
  auto shared = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(shared) << capture_error_text(shared);
  EXPECT_EQ(shared->image.width, 1280u);
}

// Two monitors, the right one defined first; none marked primary.
class CaptureMonitors : public ::testing::Test {
 protected:
  CaptureMonitors() {
    env.set("DISPLAY", display.name());
    run_tool("xrandr", {"--setmonitor", "right", "400/100x600/150+400+0", "none"});
    run_tool("xrandr", {"--setmonitor", "left", "400/100x600/150+0+0", "none"});
  }
  testing::XDisplay display{800, 600, false};
  testing::ScopedEnv env;
};

TEST_F(CaptureMonitors, DefinedMonitorsAreStitchedAndThePrimaryIsTheOneAtTheOrigin) {
  TestWindow w("across", 300, 200, 200, 100, false);
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors);
  std::vector<std::string> names;
  for (const auto& m : *monitors) {
    if (m.name == "left" || m.name == "right") names.push_back(m.name + (m.primary ? "*" : ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"right", "left*"}));
  // The output's own monitor ("screen", also at the origin) is listed after them.
  auto primary = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->image.width, 400u);
  EXPECT_EQ(scope_geometry(Target::window(0), PrimaryDisplay{}).value(), (ScreenRect{0, 0, 400, 600}));
  // The window straddles both monitors: the region shows its four quadrants across the seam.
  auto region = capture_desktop_region(300, 200, 200, 100);
  ASSERT_TRUE(region) << capture_error_text(region);
  EXPECT_EQ(pixel(region->image, 0, 0), kRed);
  EXPECT_EQ(pixel(region->image, 199, 0), kGreen);
  EXPECT_EQ(pixel(region->image, 0, 99), kBlue);
  EXPECT_EQ(pixel(region->image, 199, 99), kWhite);
  EXPECT_EQ(pixel(region->image, 99, 10), kRed);
  EXPECT_EQ(pixel(region->image, 100, 10), kGreen);

  // A capture reads the pixels of where the primary monitor was together with the monitors: once the
  // primary is another, they are read again from there.
  run_tool("xrandr", {"--delmonitor", "left"});
  auto changed = capture(Target::window(0), PrimaryDisplay{});
  ASSERT_TRUE(changed) << capture_error_text(changed);
  EXPECT_EQ(changed->image.width, 800u);
  EXPECT_EQ(changed->image.height, 600u);
}

// The browser sizes its window from the same RandR reading, taken as the server gives it: the same
// monitors in the same order, none promoted to primary; with no display it is an error, not a guess.
TEST_F(CaptureMonitors, TheBrowserReadsTheSameListWithoutAPromotedPrimary) {
  auto randr = list_randr_monitors();
  ASSERT_TRUE(randr) << randr.error().text();
  auto capture_list = list_monitors();
  ASSERT_TRUE(capture_list);
  ASSERT_EQ(randr->size(), capture_list->size());
  auto sizes = velkor::list_monitors();
  ASSERT_TRUE(sizes) << sizes.error().to_string();
  ASSERT_EQ(sizes->size(), randr->size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < randr->size(); ++i) {
    const Monitor& m = (*randr)[i];
    EXPECT_EQ(m.rect, (*capture_list)[i].rect) << m.name;
    EXPECT_EQ((*sizes)[i].width, m.rect.width) << m.name;
    EXPECT_EQ((*sizes)[i].height, m.rect.height) << m.name;
    EXPECT_FALSE(m.primary) << m.name << " is marked primary though the server marks none";
    if (m.name == "left" || m.name == "right") names.push_back(m.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"right", "left"}));
  EXPECT_EQ(std::count_if(capture_list->begin(), capture_list->end(), [](const Monitor& m) { return m.primary; }), 1);

  env.set("DISPLAY", ":4999");
  EXPECT_FALSE(list_randr_monitors());
  EXPECT_FALSE(velkor::list_monitors());
}

}  // namespace
}  // namespace velkor::desktop
