// Key names, scroll steps, drag paths, the error texts and the input lock's rules, with a recording
// injection service standing in where a failure must be provoked.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "desktop/input.hpp"
#include "desktop/keys.hpp"

namespace velkor::desktop {
namespace {

// Checks the plain input functions by value (key tables, scroll signs, drag points, error texts),
// then drives the input calls through an InputDevice whose factory hands out a Recorder. The test
// owns the log, and the Recorder only appends a line per action to it, so assertions can compare
// the exact sequence that reached the backend. The recorder pointer stays null until the factory
// has run, so a test makes one successful call before it sets a failure flag. The failure tests
// then look at two things: which error comes back, and what was still released.
TEST(KeyNames, MapToCodesAndKeys) {
  struct Case {
    const char* name;
    std::uint16_t code;
    const char* keysym;
  };
  const Case cases[] = {
      {"Enter", 13, "Return"},    {"RETURN", 13, "Return"},   {"backspace", 8, "BackSpace"}, {"Tab", 9, "Tab"},
      {"shift", 16, "Shift_L"},   {"CTRL", 17, "Control_L"},  {"Control", 17, "Control_L"},  {"opt", 18, "Alt_L"},
      {"Option", 18, "Alt_L"},    {"esc", 27, "Escape"},      {"space", 32, "space"},        {"PageUp", 33, "Prior"},
      {"pagedown", 34, "Next"},   {"end", 35, "End"},         {"home", 36, "Home"},          {"left", 37, "Left"},
      {"up", 38, "Up"},           {"right", 39, "Right"},     {"down", 40, "Down"},          {"del", 46, "Delete"},
      {"0", 48, "0"},             {"9", 57, "9"},             {"A", 65, "a"},                {"z", 90, "z"},
      {"super", 91, "Super_L"},   {"CMD", 91, "Super_L"},     {"win", 91, "Super_L"},        {"F1", 112, "F1"},
      {"f9", 120, "F9"},          {"F10", 121, "F10"},        {"f12", 123, "F12"},
      {"\xE2\x84\xAA", 75, "k"},  // the Kelvin sign lower-cases to k
  };
  // Each name takes two steps, name to code and code to keysym. "CTRL" and "Control" both become
  // 17 and then Control_L, while "A" becomes 65 and then a lower-case "a", so the case of the name
  // never asks for Shift.
  for (const auto& c : cases) {
    auto code = key_to_vk(c.name);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, c.code) << c.name;
    auto key = vk_to_input_key(*code);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->keysym, c.keysym) << c.name;
  }
}

// "F0" and "f13" lie just outside the function keys, "f01" shows that a leading zero is refused,
// and "ctrl+c" that a chord has to arrive as separate names.
TEST(KeyNames, RefusesEverythingElseWithTheNameAsGiven) {
  for (const char* name : {"Insert", "f13", "F0", "f01", "+", "ctrl+c", "", "capslock", "kp_1", ";", "ff"}) {
    auto code = key_to_vk(name);
    ASSERT_FALSE(code) << name;
    EXPECT_EQ(code.error().display(), std::string("输入发送失败: unknown key: ") + name);
  }
  auto bad = vk_to_input_key(0x2D);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported key code: 0x2D");
}

TEST(KeyNames, ValidateChecksEveryName) {
  EXPECT_EQ(validate_keys({}).error().text(), "hotkey requires at least one key");
  EXPECT_EQ(validate_keys({"ctrl", "x1"}).error().text(), "unknown key: x1");
  // A repeated name is accepted; the check looks at names, not at whether the chord makes sense.
  EXPECT_TRUE(validate_keys({"ctrl", "ctrl", "shift", "alt", "t"}));
}

// The sign carries the direction: up and left are negative, right is positive. Up and left share a
// sign, so the delta alone does not tell the axis. Unlike key names, directions are
// case-sensitive.
TEST(Scroll, DirectionsAndAmounts) {
  EXPECT_EQ(scroll_delta("up", 3).value(), -3);
  EXPECT_EQ(scroll_delta("left", 1).value(), -1);
  EXPECT_EQ(scroll_delta("right", 2).value(), 2);
  EXPECT_EQ(scroll_delta("down", 0).value(), 0);
  EXPECT_EQ(scroll_delta("Down", 1).error().text(), "unknown scroll direction: Down");
  EXPECT_EQ(scroll_delta("down", -1).error().text(), "scroll amount must be non-negative");
}

TEST(DragPath, EasesAndEndsExactly) {
  struct Case {
    Point start, end;
    // Widest sideways swing expected for this drag, in pixels: 0.5 for the 50-pixel drag, 1.5 for
    // those of 150 and about 671 pixels.
    double amplitude;
  };
  const Case cases[] = {{{0, 0}, {50, 0}, 0.5}, {{10, 10}, {10, 160}, 1.5}, {{100, 100}, {700, 400}, 1.5}};
  for (const auto& c : cases) {
    const auto path = drag_path(c.start.x, c.start.y, c.end.x, c.end.y, 20);
    ASSERT_EQ(path.size(), 20u);
    // The swing and the rounding must not shift the end point, or a drop would miss its target.
    EXPECT_EQ(path.back(), c.end);
    // Every point lies within the swing of the straight line (plus rounding).
    const double dx = c.end.x - c.start.x, dy = c.end.y - c.start.y, d = std::hypot(dx, dy);
    double widest = 0;
    for (const auto& p : path) {
      // Distance from the straight line, as cross product over length. On the vertical case dx is
      // 0 and dy and d are 150, so a point at x = 11 gives 1 * 150 / 150 = 1 pixel.
      const double across = std::abs((p.x - c.start.x) * dy - (p.y - c.start.y) * dx) / d;
      widest = std::max(widest, across);
    }
    EXPECT_LE(widest, c.amplitude + 1.0);
    // Slow start: the first step covers far less than a twentieth of the way.
    EXPECT_LT(std::hypot(path[0].x - c.start.x, path[0].y - c.start.y), d / 20);
  }
  // Known points of the 50-pixel case: e(0.5) = 0.5 and the swing is zero at t = 0.5.
  EXPECT_EQ(drag_path(0, 0, 50, 0, 20)[9], (Point{25, 0}));
  // A drag of zero length has no direction to swing across, yet must still give 20 valid points,
  // all on the spot.
  for (const auto& p : drag_path(7, 9, 7, 9, 20)) EXPECT_EQ(p, (Point{7, 9}));
  EXPECT_TRUE(drag_path(0, 0, 10, 10, 0).empty());
  // The path leaves out the start point, so a single step is the end itself.
  EXPECT_EQ(drag_path(0, 0, 100, 0, 1), (std::vector<Point>{{100, 0}}));
}

TEST(DesktopErrorText, EveryKind) {
  EXPECT_EQ(DesktopError::not_found("x").display(), "目标未找到: x");
  EXPECT_EQ(DesktopError::activation_failed("x").display(), "窗口激活失败: x");
  EXPECT_EQ(DesktopError::capture_failed("x").display(), "截图失败: x");
  EXPECT_EQ(DesktopError::ocr_failed("x").display(), "OCR 失败: x");
  EXPECT_EQ(DesktopError::input_failed("x").display(), "输入发送失败: x");
  EXPECT_EQ(DesktopError::search_failed("x").display(), "查找失败: x");
  EXPECT_EQ(DesktopError::strategies_exhausted().display(), "所有策略已耗尽");
  EXPECT_EQ(DesktopError::session_not_found("0f8fad5b-d9cb-469f-a165-70867728950e").display(),
            "会话不存在: 0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(DesktopError::unsupported().display(), "平台不支持");
  EXPECT_EQ(DesktopError::other("plain").display(), "plain");
  // The outer prefix goes in front of the display text, so the kind's own prefix is kept.
  EXPECT_EQ(DesktopError::input_failed("x").to_error().to_string(), "Desktop error: 输入发送失败: x");
}

// Records every call; fails the press of `fail_key` and the release of `fail_release_key`.
class Recorder final : public InputBackend {
 public:
  // Not owned; the vector must outlive the recorder.
  std::vector<std::string>* log;
  // Compared with keysyms, so a test writes "Shift_L" here and not "shift".
  std::string fail_key, fail_release_key;
  bool fail_button_down = false;
  bool throw_on_move = false;

  explicit Recorder(std::vector<std::string>* l) : log(l) {}
  DesktopResult<void> move_to(std::int32_t x, std::int32_t y) override {
    // Thrown before anything is logged, so a crashed move leaves no line.
    if (throw_on_move) throw std::runtime_error("backend crashed");
    log->push_back("move " + std::to_string(x) + " " + std::to_string(y));
    return {};
  }
  DesktopResult<Point> position() override { return Point{1, 2}; }
  // Logged before the failure check, so a refused press still shows as "down". Which button it was
  // is not recorded.
  DesktopResult<void> button(MouseButton, Press p) override {
    log->push_back(p == Press::Down ? "down" : p == Press::Up ? "up" : "click");
    if (p == Press::Down && fail_button_down) return std::unexpected(DesktopError::input_failed("press refused"));
    return {};
  }
  DesktopResult<void> key(const InputKey& k, Press p) override {
    log->push_back((p == Press::Down ? "press " : "release ") + k.keysym);
    if (p == Press::Down && k.keysym == fail_key) return std::unexpected(DesktopError::input_failed("press failed"));
    if (p == Press::Up && k.keysym == fail_release_key) return std::unexpected(DesktopError::input_failed("release failed"));
    return {};
  }
  DesktopResult<void> scroll(std::int32_t steps, bool horizontal) override {
    log->push_back("scroll " + std::to_string(steps) + (horizontal ? " h" : " v"));
    return {};
  }
  DesktopResult<void> text(std::string_view t) override {
    log->push_back("text " + std::string(t));
    return {};
  }
};

// The factory captures this, so the struct must stay where it was built. The log is declared
// before the device and is therefore destroyed after it, which keeps the backend's pointer valid.
// The device owns the backend; recorder only looks at it.
struct RecordingDevice {
  std::vector<std::string> log;
  Recorder* recorder = nullptr;
  int made = 0;
  InputDevice device{[this]() -> std::expected<std::unique_ptr<InputBackend>, std::string> {
    ++made;
    auto r = std::make_unique<Recorder>(&log);
    recorder = r.get();
    return r;
  }};
};

TEST(InputLock, ChordsReleaseInReverseEvenWhenAPressFails) {
  RecordingDevice d;
  ASSERT_TRUE(hotkey({"ctrl", "shift", "t"}, d.device));
  EXPECT_EQ(d.log, (std::vector<std::string>{"press Control_L", "press Shift_L", "press t", "release t",
                                             "release Shift_L", "release Control_L"}));
  d.log.clear();
  d.recorder->fail_key = "Shift_L";
  auto failed = hotkey({"ctrl", "shift", "t"}, d.device);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "press failed");
  // The key whose press failed is released as well, and "t", which comes after it, is never
  // touched.
  EXPECT_EQ(d.log, (std::vector<std::string>{"press Control_L", "press Shift_L", "release Shift_L", "release Control_L"}));
  // The first failure wins; later releases still happen.
  d.log.clear();
  d.recorder->fail_key.clear();
  d.recorder->fail_release_key = "Shift_L";
  // All three presses succeed here and the failure comes on the way back, between the releases of
  // "t" and Control_L.
  EXPECT_EQ(hotkey({"ctrl", "shift", "t"}, d.device).error().text(), "release failed");
  EXPECT_EQ(d.log.back(), "release Control_L");
  // Bad names send nothing.
  d.log.clear();
  // The names are checked before the first press, otherwise "ctrl" would have gone down already.
  EXPECT_EQ(hotkey({"ctrl", "x1"}, d.device).error().text(), "unknown key: x1");
  EXPECT_TRUE(d.log.empty());
}

TEST(InputLock, DragReleasesTheButtonWhenThePressFails) {
  RecordingDevice d;
  // Only here to make the factory run, so that the recorder exists for the next line.
  ASSERT_TRUE(move_to(0, 0, d.device));
  d.recorder->fail_button_down = true;
  d.log.clear();
  auto r = drag({10, 10}, {200, 10}, {}, d.device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "press refused");
  // The refused press is still followed by a release, and no point of the path is visited.
  EXPECT_EQ(d.log, (std::vector<std::string>{"move 10 10", "down", "up"}));
}

TEST(InputLock, DragStopsOnRequestAndReleases) {
  RecordingDevice d;
  std::stop_source stop;
  // Requested before the drag begins, so the outcome does not depend on timing.
  stop.request_stop();
  auto r = drag({0, 0}, {100, 0}, stop.get_token(), d.device);
  ASSERT_FALSE(r);
  // How far the drag got is left open; what counts is that the button does not stay down.
  EXPECT_EQ(d.log.back(), "up");
}

TEST(InputLock, FailedSetUpIsRetriedAndAThrowingHolderPoisonsTheLock) {
  int attempts = 0;
  std::vector<std::string> log;
  InputDevice device([&]() -> std::expected<std::unique_ptr<InputBackend>, std::string> {
    if (++attempts == 1) return std::unexpected(std::string("no display"));
    auto r = std::make_unique<Recorder>(&log);
    r->throw_on_move = true;
    return r;
  });
  EXPECT_EQ(position(device).error().text(), "input initialization failed: no display");
  // The failed set-up is not remembered: this call runs the factory again and gets the recorder's
  // fixed position.
  EXPECT_EQ(position(device).value(), (Point{1, 2}));
  EXPECT_EQ(attempts, 2);
  // The exception stops at the call and comes back as an error.
  EXPECT_FALSE(move_to(1, 1, device));
  // Asked twice to show that the first refusal does not clear the poisoned state.
  for (int i = 0; i < 2; ++i) {
    auto after = press_key("a", device);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "输入发送失败: input lock: poisoned lock: another task failed inside");
  }
}

TEST(InputLock, ScrollAndTextReachTheService) {
  RecordingDevice d;
  ASSERT_TRUE(scroll("up", 3, d.device));
  ASSERT_TRUE(scroll("right", 2, d.device));
  ASSERT_TRUE(type_text("你好 world", d.device));
  EXPECT_EQ(d.log, (std::vector<std::string>{"scroll -3 v", "scroll 2 h", "text 你好 world"}));
  EXPECT_FALSE(scroll("sideways", 1, d.device));
  // One backend serves all the calls; the factory is not run per call.
  EXPECT_EQ(d.made, 1);
}

}  // namespace
}  // namespace velkor::desktop
