// The capture overlay's commands through the command registry, against the real screen of a private Xvfb
// display with openbox (the painted test window is the known pattern), with a window shell that records
// what the commands ask of it. The saved PNGs are compared with ImageMagick's own read of the screen.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "imaging/codec.hpp"
#include "src/commands/toolbar.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "utils/json.hpp"

namespace velkor::shell::toolbar {
namespace {

namespace fs = std::filesystem;
using velkor::testing::run_tool;
using velkor::testing::shared_x_display;
using velkor::testing::TestWindow;

// Windows that exist or not, a main window that leaves the screen when hidden, and every request kept.
class RecordingWindows final : public CaptureWindows {
 public:
  // The overlay exists only after a build_overlay that was not refused, and until close_overlay; a
  // label other than these two windows does not exist at all.
  bool exists(std::string_view label) override {
    std::lock_guard l(mutex_);
    return label == "main" ? main_ : label == kOverlayWindow ? overlay_ : false;
  }
  void hide(std::string_view label) override {
    // record takes mutex_ itself and std::mutex is not recursive, so the request is recorded
    // before the lock below is taken. Swapping the two lines would make the thread lock a mutex it
    // already holds.
    record("hide " + std::string(label));
    std::lock_guard l(mutex_);
    if (label == "main") main_shown_ = false;
  }
  // Queries such as this one, exists and primary_monitor are not recorded, so calls() holds only
  // the requests that ask for a change. Every label but "main" counts as visible, even an overlay
  // that was never built.
  Result<bool> visible(std::string_view label) override {
    std::lock_guard l(mutex_);
    return label == "main" ? main_shown_ : true;
  }
  void show_and_focus(std::string_view label) override {
    record("show " + std::string(label));
    std::lock_guard l(mutex_);
    if (label == "main") main_shown_ = true;
  }
  Status build_overlay() override {
    // Recorded before the refusal is looked at, so count("build overlay") counts attempts, refused
    // ones included.
    record("build overlay");
    std::lock_guard l(mutex_);
    if (refuse_build_) return fail(VelkorError::tool("no display"));
    overlay_ = true;
    return {};
  }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    std::lock_guard l(mutex_);
    return monitor_;
  }
  // The tests match this text whole, in the order label, x, y, width, height, for example "place
  // capture_overlay 600 100 500 400".
  void place(std::string_view label, const MonitorArea& a) override {
    record(fmt::format("place {} {} {} {} {}", label, a.x, a.y, a.width, a.height));
  }
  void emit(std::string_view event, std::string payload) override { record(std::string(event) + " " + payload); }

  // Only makes the window disappear, as far as exists can tell. The service hears nothing of it,
  // so a test that plays a user closing the overlay also has to call overlay_closed on the
  // service.
  void close_overlay() {
    std::lock_guard l(mutex_);
    overlay_ = false;
  }
  void refuse_build() {
    std::lock_guard l(mutex_);
    refuse_build_ = true;
  }
  void no_monitor() {
    std::lock_guard l(mutex_);
    monitor_ = std::nullopt;
  }
  void set_monitor(MonitorArea area) {
    std::lock_guard l(mutex_);
    monitor_ = area;
  }
  bool main_shown() {
    std::lock_guard l(mutex_);
    return main_shown_;
  }
  // Returns a copy made under the lock, so a test can walk it while further requests are being
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard l(mutex_);
    return calls_;
  }
  // Counts entries equal to the whole text; a label or payload that follows the name has to be
  // part of the argument.
  int count(const std::string& call) {
    std::lock_guard l(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  void record(std::string call) {
    std::lock_guard l(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards every field below. Methods hold it for their own access only and never call record
  // while they hold it.
  std::mutex mutex_;
  bool main_ = true;
  bool main_shown_ = true;
  bool overlay_ = false;
  bool refuse_build_ = false;
  // The same size as the screen the tests photograph: they expect column 1280 to be refused and
  // areas to be cut at 1280 and 800. A different default here would need those numbers changed
  // too.
  std::optional<MonitorArea> monitor_ = MonitorArea{0, 0, 1280, 800};
  std::vector<std::string> calls_;
};

// 08:30:12.045 UTC on 15 January 2026.
const auto kConfirmedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1768465812045));

// Runs the commands on the real desktop dependencies, with the windows recorded and the clock, the
// waits and the grab under the test's control. The replaced dependencies read the fixture's fields
// at each call, so a test can change now_, desktop_ or grab_error_ after SetUp and the next
// command sees it.
class CaptureOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_x_display();
    // Puts the captures folder inside the temporary home, so one test's files cannot be counted by
    // another.
    home_.env().set("VELKOR_CAPTURES_DIR", (home_.root() / "captures").string());
    auto deps = desktop_capture_deps(windows_, [this] { return desktop_; });
    deps.now = [this] { return now_; };
    // Waits requested through this hook return at once, so no test spends time on them.
    deps.sleep = [](std::chrono::milliseconds) {};
    // The real grabber has to be kept before the hook is replaced. Taken afterwards, photograph_
    // would be the wrapper itself and would call itself without end.
    photograph_ = deps.photograph;
    deps.photograph = [this]() -> std::expected<Picture, std::string> {
      // A set error stands in for the whole grab: the real screen is not read. Without one, the
      // picture comes from the real display.
      if (grab_error_) return std::unexpected(*grab_error_);
      return photograph_();
    };
    // The fixture keeps its own pointer to the service the registry uses, so a test can report a
    // closed overlay directly to it, which no command here does.
    service_ = std::make_shared<CaptureService>(std::move(deps));
    register_toolbar_commands(registry_, service_);
  }

  // Expects success, but does not stop the test on an error: it notes the failure and hands back a
  // null Json, so the lines after it may fail as well.
  Json call(const std::string& name, const Json& args = Json::object()) {
    auto answer = registry_.invoke(name, args);
    EXPECT_TRUE(answer.has_value()) << name << " " << args.dump() << ": " << (answer ? "" : answer.error());
    return answer ? *answer : Json();
  }
  // The reverse of call: the command has to fail, and its error text is returned for an exact
  // comparison. An unexpected success gives an empty string, which matches none of the expected
  // messages.
  std::string failure(const std::string& name, const Json& args = Json::object()) {
    auto answer = registry_.invoke(name, args);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
  }
  // Returns the capture's number, which take_capture_result needs later. On a wrong answer it
  // notes the failure and returns 0.
  std::uint64_t start(const std::string& mode = "screenshot") {
    const Json n = call("start_overlay_mask", {{"mode", mode}});
    EXPECT_TRUE(n.is_number_unsigned()) << n.dump();
    return n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
  }

  velkor::testing::TempHome home_;
  std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
  // Resetting it stands for a machine on which no desktop folder can be located.
  std::optional<fs::path> desktop_ = home_.home() / "Desktop";
  std::chrono::system_clock::time_point now_ = kConfirmedAt;
  std::optional<std::string> grab_error_;
  std::function<std::expected<Picture, std::string>()> photograph_;
  // Declared after the fields its hooks read through this. Members are destroyed in reverse order,
  // so those fields outlive the service.
  std::shared_ptr<CaptureService> service_;
  CommandRegistry registry_;
};

// The painted window's quadrants exactly where they were asked for: a window the window manager leaves
// alone (openbox would frame and place a managed one), shown and painted once it logs "ready".
std::unique_ptr<TestWindow> pattern_at(int x, int y) { return std::make_unique<TestWindow>("pattern", x, y, 400, 300, false); }

// ImageMagick's "compare" of two pictures: the count of pixels that differ (AE).
std::string differing_pixels(const fs::path& a, const fs::path& b) {
  // "null:" throws the difference image away, as only the count is wanted. compare prints its
  // metric on the error stream, hence err is looked at first. Identical pictures give "0", and any
  // trouble comes back as text that the caller's comparison will show.
  auto r = velkor::run_capture("compare", {"-metric", "AE", a.string(), b.string(), "null:"}, std::chrono::seconds(20));
  if (!r) return "compare did not run: " + r.error().to_string();
  return r->err.empty() ? r->out : r->err;
}

TEST_F(CaptureOverlay, ARegionCaptureSavesTheScreenPixelForPixelAndItsResultIsTakenOnce) {
  auto pattern = pattern_at(300, 200);
  const std::uint64_t n = start();
  // The main window left the screen before the picture; the overlay covers the monitor and the page is told.
  const auto calls = windows_->calls();
  // Has to stop the test when it fails, since calls[0] and calls.back() below would be invalid on
  // an empty list.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "hide main");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "place capture_overlay 0 0 1280 800"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), fmt::format("capture-overlay-start {{\"capture\":{}}}", n)), calls.end());
  // Showing the overlay comes last, after it was placed and the page was told; the order of those
  // steps between the first and the last is not fixed here.
  EXPECT_EQ(calls.back(), "show capture_overlay");
  const Json session = call("overlay_capture_session");
  // Compares the raw text because the order of the keys is part of what is checked, which the
  // lookups below cannot see. The message is cut to 80 characters to keep the whole encoded
  // picture out of the log.
  EXPECT_TRUE(session.dump().starts_with(
      fmt::format(R"({{"capture":{},"mode":"screenshot","background":"data:image/png;base64,)", n)))
      << session.dump().substr(0, 80);
  EXPECT_EQ(session["capture"], n);
  EXPECT_EQ(session["mode"], "screenshot");
  EXPECT_TRUE(session["background"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(call("take_capture_result", {{"capture", n}}).is_null()) << "nothing before the capture ends";

  // Across the window's red and green quadrants (its inside starts at 300, 200).
  const Json confirmed = call("overlay_capture_confirm", {{"x", 450}, {"y", 250}, {"width", 100}, {"height", 60}});
  const fs::path saved = confirmed["path"].get<std::string>();
  EXPECT_EQ(saved, home_.root() / "captures" / "capture_20260115_083012_045.png");
  EXPECT_EQ(confirmed["x"], 450);
  EXPECT_EQ(confirmed["width"], 100);
  EXPECT_TRUE(confirmed["base64"].get<std::string>().starts_with("data:image/png;base64,"));
  const fs::path reference = home_.root() / "reference.png";
  // The recorded windows draw nothing, so the root window still shows what the capture
  // photographed. "+repage" drops the offset the crop would otherwise keep in the reference
  // picture.
  run_tool("import", {"-window", "root", "-crop", "100x60+450+250", "+repage", reference.string()});
  EXPECT_EQ(differing_pixels(saved, reference), "0");
  auto picture = imaging::load_image_file(saved);
  ASSERT_TRUE(picture) << picture.error();
  const auto px = [&](std::uint32_t x, std::uint32_t y) {
    // Four bytes a pixel, row after row; the alpha byte is left out of the comparison.
    const auto* p = picture->rgba.data() + (std::size_t{y} * picture->width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Pixel (10, 10) is screen point (460, 260), left of the seam at 500; (90, 10) below is (540,
  // 260), right of it.
  EXPECT_EQ(px(10, 10), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(px(90, 10), (std::array<int, 3>{0, 255, 0}));

  // Confirming only saves the file; the main window stays away until the page reports that it is
  // done.
  EXPECT_FALSE(windows_->main_shown());
  EXPECT_TRUE(call("overlay_capture_done", {{"path", saved.string()}, {"x", 450}, {"y", 250}, {"width", 100},
                                            {"height", 60}, {"base64", confirmed["base64"]}})
                  .is_null());
  EXPECT_TRUE(windows_->main_shown());
  EXPECT_TRUE(call("overlay_capture_session").is_null()) << "the picture is let go";
  const Json result = call("take_capture_result", {{"capture", n}});
  EXPECT_EQ(result["path"], saved.string());
  EXPECT_EQ(result["region"], (Json{{"x", 450}, {"y", 250}, {"width", 100}, {"height", 60}}));
  EXPECT_EQ(result["base64"], confirmed["base64"]);
  EXPECT_TRUE(call("take_capture_result", {{"capture", n}}).is_null());
  EXPECT_TRUE(fs::exists(saved)) << "a confirmed file stays";
}

// A primary monitor away from the desktop's corner: the overlay covers it and the page names the area in
// its picture's pixels, while the pages that asked for the capture get the area where it lies on the
// desktop (a region for the desktop tools, a point), which holds the saved pixels.
TEST_F(CaptureOverlay, TheResultOfAPrimaryMonitorAwayFromTheOriginIsWhereTheAreaLiesOnTheDesktop) {
  velkor::testing::XDisplay wide(1200, 600, false);
  velkor::testing::ScopedEnv display;
  display.set("DISPLAY", wide.name());
  // The geometry reads width in pixels/millimetres, height likewise, then the offset: 500 by 400
  // pixels at (600, 100). The star makes it the primary monitor, and "none" ties it to no output.
  run_tool("xrandr", {"--setmonitor", "*offset", "500/100x400/100+600+100", "none"});
  // The recorded windows do not ask the display, so they have to be told the same area that xrandr
  // was given.
  windows_->set_monitor(MonitorArea{600, 100, 500, 400});
  // Its quadrants meet at (770, 230): the area below crosses both seams.
  TestWindow pattern("pattern", 650, 150, 240, 160, false);

  const std::uint64_t n = start();
  const auto calls = windows_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "place capture_overlay 600 100 500 400"), calls.end());
  const Json confirmed = call("overlay_capture_confirm", {{"x", 100}, {"y", 90}, {"width", 100}, {"height", 60}});
  const fs::path saved = confirmed["path"].get<std::string>();
  EXPECT_TRUE(call("overlay_capture_done", {{"path", saved.string()}, {"x", 100}, {"y", 90}, {"width", 100},
                                            {"height", 60}, {"base64", confirmed["base64"]}})
                  .is_null());
  const Json result = call("take_capture_result", {{"capture", n}});
  // The monitor's offset is added to the page's area: 600 + 100 = 700 and 100 + 90 = 190, while
  // the size stays as it was.
  EXPECT_EQ(result["region"], (Json{{"x", 700}, {"y", 190}, {"width", 100}, {"height", 60}}));
  const fs::path reference = home_.root() / "reference.png";
  run_tool("import", {"-window", "root", "-crop", "100x60+700+190", "+repage", reference.string()});
  EXPECT_EQ(differing_pixels(saved, reference), "0");

  // A point: the 1 × 1 area the page names at the point.
  const std::uint64_t m = start("mouse_pos");
  EXPECT_TRUE(call("overlay_capture_done", {{"path", ""}, {"x", 5}, {"y", 7}, {"width", 1}, {"height", 1}}).is_null());
  EXPECT_EQ(call("take_capture_result", {{"capture", m}})["region"], (Json{{"x", 605}, {"y", 107}, {"width", 1}, {"height", 1}}));
}

TEST_F(CaptureOverlay, AColourPickAnswersThePatternsColourAndAPointOffTheScreenKeepsTheCaptureOpen) {
  auto pattern = pattern_at(300, 200);
  const std::uint64_t n = start("color_picker");
  // Columns run from 0 to 1279, so 1280 is the first one off the screen.
  EXPECT_EQ(failure("overlay_pick_color", {{"x", 1280}, {"y", 5}}), "坐标超出屏幕范围");
  EXPECT_FALSE(call("overlay_capture_session").is_null());
  // The bottom-right quadrant is white, the bottom-left blue.
  call("overlay_pick_color", {{"x", 350}, {"y", 450}});
  const Json picked = call("take_capture_result", {{"capture", n}});
  // With the seams at x = 500 and y = 350, the point (350, 450) lies at the bottom left. The text
  // comparison also fixes the order of the keys and the capital letters in the hex form.
  EXPECT_EQ(picked.dump(), R"({"color_rgb":[0,0,255],"hex":"#0000FF","x":350,"y":450})");
  EXPECT_TRUE(windows_->main_shown());
  // The successful pick ended the capture and let its picture go, so there is nothing left to pick
  // from.
  EXPECT_EQ(failure("overlay_pick_color", {{"x", 1}, {"y", 1}}), "预截图未就绪");
  // A point left of the screen reads column 0 and keeps the point as it was given.
  const std::uint64_t m = start("color_picker");
  call("overlay_pick_color", {{"x", -3}, {"y", 5}});
  const Json edge = call("take_capture_result", {{"capture", m}});
  EXPECT_EQ(edge["x"], -3);
  // Only the form "#RRGGBB" is checked, since this point lies outside the pattern and its colour
  // is not known here.
  EXPECT_EQ(edge["hex"].get<std::string>().size(), 7u);
}

TEST_F(CaptureOverlay, TheMagnifierSquareKeepsItsSizeAtTheTopLeftAndIsCutShortAtTheRight) {
  EXPECT_EQ(failure("overlay_magnifier_region", {{"x", 0}, {"y", 0}, {"size", 40}}), "预截图未就绪，请先调用 start_overlay_mask");
  start();
  struct Case {
    int x, y;
    unsigned size;
    std::uint32_t width, height;
  };
  // The square begins half its size before the point, but not before 0. At x = 1270 it begins at
  // 1250 and 30 columns remain of 1280; at y = 799 it begins at 779 and 21 rows remain of 800.
  // Near or beyond the top left the start moves to 0 and all 40 pixels stay. A size of 0 becomes
  // 1.
  for (const Case& c : {Case{0, 0, 40, 40, 40}, Case{1270, 400, 40, 30, 40}, Case{640, 799, 40, 40, 21},
                        Case{100, 100, 0, 1, 1}, Case{-500, -500, 40, 40, 40}}) {
    const Json url = call("overlay_magnifier_region", {{"x", c.x}, {"y", c.y}, {"size", c.size}});
    const std::string text = url.get<std::string>();
    ASSERT_TRUE(text.starts_with("data:image/png;base64,")) << text.substr(0, 40);
    const fs::path file = home_.root() / "square.png";
    const fs::path url_file = home_.dir().write("square.url", text);
    // Takes what follows the comma of the data URL and decodes it with the system's base64, so the
    // encoding is checked by a tool other than the program's own.
    run_tool("bash", {"-c", "cut -d, -f2 < '" + url_file.string() + "' | base64 -d > '" + file.string() + "'"});
    auto square = imaging::load_image_file(file);
    ASSERT_TRUE(square) << square.error();
    EXPECT_EQ(square->width, c.width) << c.x << "," << c.y;
    EXPECT_EQ(square->height, c.height) << c.x << "," << c.y;
  }
  // A fractional or negative size is the shell's argument error, before anything runs.
  EXPECT_FALSE(registry_.invoke("overlay_magnifier_region", Json{{"x", 1.5}, {"y", 0}, {"size", 40}}).has_value());
  EXPECT_FALSE(registry_.invoke("overlay_magnifier_region", Json{{"x", 1}, {"y", 0}, {"size", -4}}).has_value());
}

TEST_F(CaptureOverlay, ConfirmClipsAtTheEdgesAndRefusesARectangleOffThePicture) {
  start("rec_template");
  // The negative x moves to 0 without shortening the width, and a height of 0 becomes 1. The
  // file's prefix comes from the mode passed here.
  const Json left = call("overlay_capture_confirm", {{"x", -10}, {"y", 790}, {"width", 100}, {"height", 0}, {"mode", "rec_template"}});
  EXPECT_EQ(left["x"], 0);
  EXPECT_EQ(left["width"], 100);
  EXPECT_EQ(left["height"], 1);
  EXPECT_TRUE(fs::path(left["path"].get<std::string>()).filename().string().starts_with("rec_template_"));
  now_ += std::chrono::milliseconds(1);
  // No mode is passed this time, and the prefix falls back to "capture" although the capture was
  // started as rec_template. The area is cut to 1280 - 1250 = 30 by 800 - 780 = 20.
  const Json right = call("overlay_capture_confirm", {{"x", 1250}, {"y", 780}, {"width", 100}, {"height", 100}});
  EXPECT_EQ(right["width"], 30);
  EXPECT_EQ(right["height"], 20);
  EXPECT_TRUE(fs::path(right["path"].get<std::string>()).filename().string().starts_with("capture_"));
  EXPECT_FALSE(failure("overlay_capture_confirm", {{"x", 1280}, {"y", 0}, {"width", 5}, {"height", 5}}).empty());
  EXPECT_FALSE(call("overlay_capture_session").is_null()) << "a refused confirm changes nothing";
  // Counts the entries in the folder: one for each accepted confirm, so the refused one left no
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.root() / "captures"), fs::directory_iterator()), 2);
}

TEST_F(CaptureOverlay, EveryFailedStartGivesTheMainWindowBackAndLeavesNoCaptureOpen) {
  grab_error_ = "屏幕截图失败: the display went away";
  EXPECT_EQ(failure("start_overlay_mask"), "屏幕截图失败: the display went away");
  EXPECT_TRUE(windows_->main_shown());
  grab_error_.reset();
  windows_->no_monitor();
  EXPECT_EQ(failure("start_overlay_mask"), "未找到主显示器");
  EXPECT_TRUE(windows_->main_shown());
  EXPECT_TRUE(call("overlay_capture_session").is_null());
  // Takes away any overlay an earlier start may have built, because start builds one only when
  // none exists. The monitor is still missing at this point, so the message expected below also
  // shows that a refused build is reported ahead of that.
  windows_->close_overlay();
  windows_->refuse_build();
  EXPECT_EQ(failure("start_overlay_mask"), "创建覆盖窗失败: no display");
  EXPECT_TRUE(windows_->main_shown());
  EXPECT_TRUE(call("overlay_capture_session").is_null());
}

TEST_F(CaptureOverlay, ACancelledOrClosedOverlayEndsTheCaptureAndAClosedOneIsBuiltAgain) {
  const std::uint64_t n = start();
  EXPECT_EQ(windows_->count("build overlay"), 1);
  call("overlay_capture_cancel");
  EXPECT_TRUE(windows_->main_shown());
  EXPECT_EQ(call("take_capture_result", {{"capture", n}}).dump(), R"({"cancelled":true})");

  const std::uint64_t m = start();
  EXPECT_EQ(windows_->count("build overlay"), 1) << "an overlay that is there is used again";
  windows_->close_overlay();
  // Plays the notice that the window has gone; it ends the capture the way a cancel does, main
  // window included.
  service_->overlay_closed();
  EXPECT_TRUE(windows_->main_shown());
  EXPECT_EQ(call("take_capture_result", {{"capture", m}}), (Json{{"cancelled", true}}));
  start();
  EXPECT_EQ(windows_->count("build overlay"), 2) << "a closed overlay is built again";
}

TEST_F(CaptureOverlay, APollerNeverTakesAnotherCapturesResult) {
  // A result nobody took is still there when the next capture starts...
  const std::uint64_t first = start();
  call("overlay_capture_cancel");
  const std::uint64_t second = start("color_picker");
  // Later captures get larger numbers, which is how a poller's capture can be told from one that
  // came after it.
  ASSERT_GT(second, first);
  // ...but the second capture's poller does not get it, and the first capture's poller still does.
  EXPECT_TRUE(call("take_capture_result", {{"capture", second}}).is_null());
  EXPECT_EQ(call("take_capture_result", {{"capture", first}}), (Json{{"cancelled", true}}));
  // A capture that a later one replaced before it ended answers cancelled, never the later result.
  const std::uint64_t third = start();
  // This ends the third capture. The second was still open when the third started and never got a
  // result of its own.
  call("overlay_capture_done", {{"path", ""}, {"x", 5}, {"y", 6}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(call("take_capture_result", {{"capture", second}}), (Json{{"cancelled", true}}));
  const Json point = call("take_capture_result", {{"capture", third}});
  // The monitor lies at the origin, so the region equals the page's point. No base64 was passed to
  // overlay_capture_done, and the key is still present, as null.
  EXPECT_EQ(point.dump(), R"({"path":"","region":{"x":5,"y":6,"width":1,"height":1},"base64":null})");
  EXPECT_EQ(point["region"], (Json{{"x", 5}, {"y", 6}, {"width", 1}, {"height", 1}}));
  EXPECT_TRUE(point["base64"].is_null());
}

TEST_F(CaptureOverlay, SaveToDesktopCopiesOnlyCapturesAndNeverOverAFileOrThroughALink) {
  start();
  const std::string capture = call("overlay_capture_confirm", {{"x", 0}, {"y", 0}, {"width", 20}, {"height", 20}})["path"];
  const fs::path outside = home_.dir().write("secret.txt", "not a capture");
  EXPECT_EQ(failure("overlay_capture_save_only", {{"path", outside.string()}}), "截图文件不在截图目录中: " + outside.string());
  // The path begins with the captures folder but its ".." leads out again, so comparing the
  // leading text alone would let it through.
  const fs::path sneaky = (home_.root() / "captures" / ".." / "secret.txt");
  EXPECT_EQ(failure("overlay_capture_save_only", {{"path", sneaky.string()}}), "截图文件不在截图目录中: " + sneaky.string());
  // This path is outside the captures folder as well, yet the answer is that it does not exist: a
  // missing file is reported first.
  EXPECT_EQ(failure("overlay_capture_save_only", {{"path", "/nonexistent/capture.png"}}), "截图文件不存在: /nonexistent/capture.png");
  EXPECT_FALSE(call("overlay_capture_session").is_null()) << "a refused save leaves the capture open";

  // The target name is taken by a link planted to another file: nothing is written through it, the copy
  // goes to a name of its own.
  fs::create_directories(*desktop_);
  fs::create_symlink(outside, *desktop_ / "Velkor截图_20260115_083012_045.png");
  const fs::path target = *desktop_ / "Velkor截图_20260115_083012_045-2.png";
  const Json saved = call("overlay_capture_save_only", {{"path", capture}});
  EXPECT_EQ(run_tool("cat", {outside.string()}), "not a capture");
  EXPECT_EQ(saved, target.string());
  EXPECT_EQ(run_tool("cmp", {capture, target.string()}), "");
  // Asked without a capture number, the command still hands over the waiting result. Saving to the
  // desktop ended the capture, and the path is the copy's, not that of the file in the captures
  // folder.
  EXPECT_EQ(call("take_capture_result"), (Json{{"saved_only", true}, {"path", target.string()}}));

  // No desktop folder and no home: nothing to save to.
  desktop_.reset();
  // The earlier save closed the capture, so a new one is opened. The captured file still exists,
  // which leaves the missing desktop as the only reason to refuse.
  start();
  EXPECT_EQ(failure("overlay_capture_save_only", {{"path", capture}}), "无法定位桌面目录");
}

TEST(CaptureFileName, IsThePrefixAndTheUtcTimeToTheMillisecond) {
  EXPECT_EQ(capture_file_name("capture", kConfirmedAt), "capture_20260115_083012_045.png");
  // 45 + 955 milliseconds make a full second, so 12.045 becomes 13.000: the carry reaches the
  // seconds and the milliseconds keep three digits.
  EXPECT_EQ(capture_file_name("rec_region", kConfirmedAt + std::chrono::milliseconds(955)), "rec_region_20260115_083013_000.png");
}

}  // namespace
}  // namespace velkor::shell::toolbar
