// The capture, window and clipboard tools against a real X server with openbox: pixels compared with
// ImageMagick's import, windows with wmctrl and xwininfo, the clipboard with xclip, and a call through
// the tool registry under the cross-process automation lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

#include "core/automation_lock.hpp"
#include "desktop/capture_context.hpp"
#include "desktop/linux_window.hpp"
#include "desktop_tools/definitions.hpp"
#include "desktop_tools/executor.hpp"
#include "desktop_tools/family.hpp"
#include "imaging/codec.hpp"
#include "desktop_tools/tool_output.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "utils/paths.hpp"

namespace velkor::desktop_tools {
namespace {

namespace fs = std::filesystem;
using testing::run_tool;
using testing::shared_x_display;
using testing::TestWindow;
using testing::wait_until;
using testing::xwininfo_position;

// The same inside a wait: an attempt made while the window manager is still mapping or framing a window
// may be refused by the server (BadMatch); the wait looks again and keeps the last answer for its message.
Json settled_result(const tools::ToolOutcome& outcome, std::string& last) {
  if (!outcome) {
    last = outcome.error();
    return nullptr;
  }
  return result_of(outcome);
}

std::string pixels_of(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = imaging::decode_image(bytes);
  EXPECT_TRUE(image) << png;
  return image ? std::string(image->rgba.begin(), image->rgba.end()) : std::string();
}

// "screen_YYYYMMDD_HHMMSS_mmm.png" and "window_<id>_YYYYMMDD_HHMMSS_mmm.png".
bool follows_pattern(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".png")) return false;
  const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (stamp.size() != 19) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool sep = i == 8 || i == 15;
    if (sep ? stamp[i] != '_' : std::isdigit(static_cast<unsigned char>(stamp[i])) == 0) return false;
  }
  return true;
}

class DesktopTools : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_x_display();
    env.set("VELKOR_CAPTURES_DIR", (dir / "captures").string());
  }
  tools::ToolOutcome run(std::string_view name, const Json& arguments, const CaptureStep& step = {}) {
    return execute_desktop_tool(registry, client, name, arguments, step);
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  const tools::ToolRegistry registry;
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {});
};

TEST_F(DesktopTools, ScreenRegionAndWindowCapturesEqualImportOfTheSameArea) {
  TestWindow w("import me", 140, 110, 240, 160);
  const auto info = desktop::window_info(w.id()).value();
  const int wx = info["x"], wy = info["y"];

  std::string last;
  // The window manager may still be painting the frame: both readers must agree on one settled screen.
  EXPECT_TRUE(wait_until([&] {
    const Json screen = settled_result(run("desktop_screenshot", Json::object()), last);
    if (screen.is_null()) return false;
    last = screen.dump();
    return screen["capture"]["scope"] == "primary_display" && screen["width"] == 1280 && screen["height"] == 800 &&
           pixels_of(screen["path"].get<std::string>()) == run_tool("import", {"-window", "root", "-depth", "8", "rgba:-"});
  })) << last;

  const Json region_args = {{"region", {{"x", wx - 20}, {"y", wy + 10}, {"width", 100}, {"height", 50}}}};
  EXPECT_TRUE(wait_until([&] {
    const Json region = settled_result(run("desktop_screenshot", region_args), last);
    if (region.is_null()) return false;
    last = region.dump();
    const std::string crop = "100x50+" + std::to_string(wx - 20) + "+" + std::to_string(wy + 10);
    return region["capture"]["scope"] == "region" && region["screen_x"] == wx - 20 && region["screen_y"] == wy + 10 &&
           pixels_of(region["path"].get<std::string>()) ==
               run_tool("import", {"-window", "root", "-crop", crop, "+repage", "-depth", "8", "rgba:-"});
  })) << last;

  EXPECT_TRUE(wait_until([&] {
    const Json window = settled_result(run("desktop_window_screenshot", Json{{"hwnd", w.id()}, {"title", "ignored"}}), last);
    if (window.is_null()) return false;
    last = window.dump();
    return window["format"] == "png" && window["hwnd"] == w.id() && window["width"] == 240 && window["height"] == 160 &&
           window["capture"]["scope"] == "window" && window["capture"]["target"]["hwnd"] == w.id() &&
           pixels_of(window["path"].get<std::string>()) ==
               run_tool("import", {"-window", std::to_string(w.id()), "-depth", "8", "rgba:-"});
  })) << last;
}

TEST_F(DesktopTools, CaptureFilesFollowTheNamePatternAndArePng) {
  TestWindow w("named", 200, 150, 120, 90);
  // The capture records the foreground window, which the window manager makes the new one in its own time.
  ASSERT_TRUE(w.wait_active()) << "the window manager did not activate the new window";
  const Json screen = result_of(run("desktop_screenshot", Json{{"path", 5}}));  // a path of another type is absent
  const fs::path screen_path = screen["path"].get<std::string>();
  EXPECT_EQ(screen_path.parent_path(), dir / "captures");
  EXPECT_TRUE(follows_pattern(screen_path.filename().string(), "screen_")) << screen_path;
  EXPECT_EQ(screen["capture_id"], screen["capture"]["capture_id"]);
  // The foreground window is recorded with the capture.
  EXPECT_EQ(screen["capture"]["target"]["hwnd"], w.id());

  const Json window = result_of(run("desktop_window_screenshot", Json{{"hwnd", w.id()}}));
  const fs::path window_path = window["path"].get<std::string>();
  EXPECT_TRUE(follows_pattern(window_path.filename().string(), "window_" + std::to_string(w.id()) + "_")) << window_path;

  // A chosen name gets the png extension, its missing folder is created, and the result names the file.
  const fs::path jpeg = dir / "new" / "deeper" / "shot.jpeg";
  const Json chosen = result_of(run("desktop_screenshot", Json{{"path", jpeg.string()}, {"region", nullptr}}));
  EXPECT_EQ(chosen["path"], (dir / "new" / "deeper" / "shot.png").string());
  EXPECT_EQ(chosen["capture"]["scope"], "region");
  EXPECT_EQ(chosen["capture"]["screen_bounds"], (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}));
  const Json bare = result_of(run("desktop_screenshot", Json{{"path", (dir / "bare").string()}, {"region", {{"width", -5}, {"height", 2.5}}}}));
  EXPECT_EQ(bare["path"], (dir / "bare.png").string());
  for (const auto& p : {dir / "new" / "deeper" / "shot.png", dir / "bare.png"}) {
    std::ifstream in(p, std::ios::binary);
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << p;
  }
  // The same path twice: the first capture is no longer known.
  const Json again = result_of(run("desktop_screenshot", Json{{"path", (dir / "bare.png").string()}}));
  auto first = client.resolve_capture_element(bare["capture_id"].get<std::string>(), 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().detail(), "未知捕获，请重新截图并感知");
  EXPECT_NE(again["capture_id"], bare["capture_id"]);
}

// The seconds since the epoch of a UTC time written with `format` (strptime's), or -1.
std::int64_t utc_seconds(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// A capture's file name and its "captured_at" tell the time in UTC, whatever zone the user's machine is in:
// "captured_at" says so with its "Z", and the names sort the same for every user.
TEST_F(DesktopTools, CaptureTimesAreInUtcInAnyTimeZone) {
  struct Rezone {
    ~Rezone() { ::tzset(); }
  } rezone;
  testing::ScopedEnv zone;
  zone.set("TZ", "Asia/Shanghai");
  ::tzset();
  const auto now = [] { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  const std::int64_t before = now();
  const Json shot = result_of(run("desktop_screenshot", Json::object()));
  const std::int64_t after = now();
  const std::string name = fs::path(shot["path"].get<std::string>()).filename().string();
  ASSERT_TRUE(follows_pattern(name, "screen_")) << name;
  const std::int64_t named = utc_seconds(name.substr(7, 15), "%Y%m%d_%H%M%S");
  EXPECT_GE(named, before) << name;
  EXPECT_LE(named, after) << name;
  const std::string at = shot["capture"]["captured_at"].get<std::string>();
  const std::int64_t captured = utc_seconds(at, "%Y-%m-%dT%H:%M:%SZ");
  EXPECT_GE(captured, before) << at;
  EXPECT_LE(captured, after) << at;
}

TEST_F(DesktopTools, WithoutAPathTheFileGoesToTheUsersOwnCapturesFolder) {
  env.set("VELKOR_CAPTURES_DIR", std::nullopt);
  env.set("TMPDIR", dir.path().string());
  const Json screen = result_of(run("desktop_screenshot", Json::object()));
  const fs::path folder = dir / ("velkor-" + std::to_string(::geteuid())) / "captures";
  EXPECT_EQ(fs::path(screen["path"].get<std::string>()).parent_path(), folder);
  for (const auto& d : {folder, folder.parent_path()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// The home written as the model writes it ("~", $HOME) is the home, where the write rules judged the path:
// the picture lands there, not in a folder named "~" of the working directory, and is found by that name.
TEST_F(DesktopTools, AChosenPathInTheHomeLandsInTheHome) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  env.set("HOME", home.string());
  const fs::path working = dir / "work";
  fs::create_directories(working);
  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& to) { fs::current_path(to); }
    ~InFolder() { fs::current_path(before); }
  } in_working(working);
  for (const std::string path : {"~/shots/a.jpg", "$HOME/shots/b"}) {
    const Json shot = result_of(run("desktop_screenshot", Json{{"path", path}}));
    const fs::path written = shot["path"].get<std::string>();
    EXPECT_EQ(written.parent_path(), home / "shots") << path;
    EXPECT_TRUE(fs::is_regular_file(written)) << path;
    auto found = desktop::canonical("~/shots/" + written.filename().string());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, fs::canonical(written));
  }
  EXPECT_FALSE(fs::exists(working / "~"));
  EXPECT_FALSE(fs::exists(working / "$HOME"));
}

TEST_F(DesktopTools, AChosenPathPassesTheWritePathRules) {
  // Protected places, as written or behind a link, are refused and nothing is created there.
  fs::create_directory_symlink("/etc", dir / "etc_link");
  const fs::path outside = dir / "outside.png";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir / "planted.png");
  struct Case {
    fs::path path;
    fs::path never_created;
  };
  for (const auto& c : std::vector<Case>{{"/etc/velkor_capture_test/shot.png", "/etc/velkor_capture_test"},
                                         {dir / "etc_link" / "velkor_capture_link" / "shot.png", "/etc/velkor_capture_link"},
                                         {"/usr/velkor_capture_test.png", "/usr/velkor_capture_test.png"},
                                         {dir / "planted.jpg", outside.string() + ".never"},
                                         // The system stops reading a name at a NUL byte: the rules would
                                         // judge one path and the folders be made for another.
                                         {dir.path().string() + std::string("/cut.txt\0/shot.png", 18), dir / "cut.txt"}}) {
    for (const char* tool : {"desktop_screenshot", "desktop_window_screenshot"}) {
      Json arguments{{"path", c.path.string()}};
      if (std::string_view(tool) == "desktop_window_screenshot") {
        TestWindow w("refused", 100, 100, 80, 60);
        arguments["hwnd"] = w.id();
        const auto outcome = run(tool, arguments);
        ASSERT_FALSE(outcome) << c.path;
        EXPECT_TRUE(outcome.error().starts_with("Tool error: 截图路径被拒绝: ")) << outcome.error();
        continue;
      }
      const auto outcome = run(tool, arguments);
      ASSERT_FALSE(outcome) << c.path;
      EXPECT_TRUE(outcome.error().starts_with("Tool error: 截图路径被拒绝: ")) << outcome.error();
      EXPECT_FALSE(fs::exists(c.never_created)) << c.never_created;
    }
  }
  // The planted link still points at the untouched file.
  EXPECT_TRUE(fs::is_symlink(dir / "planted.png"));
  std::ifstream in(outside);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST_F(DesktopTools, AWindowThatChangesWhileCapturedIsRefused) {
  TestWindow w("moving", 150, 130, 160, 120);
  ASSERT_TRUE(w.wait_active()) << "the window manager did not activate the new window";
  const std::size_t files_before = fs::exists(dir / "captures") ? std::distance(fs::directory_iterator(dir / "captures"), {}) : 0;

  // Moved between the two geometry reads of the window capture.
  const int target_x = 400;
  const CaptureStep move_then_capture = [&](const desktop::Target& t, const desktop::CaptureScope& s) {
    const std::size_t from = w.log().line_count();
    EXPECT_TRUE(desktop::window_move(w.id(), target_x, 300));
    // The window manager may still be framing the window from where it was first placed: only a
    // configure line at the new place (the inside sits at or right of the frame's x) is the move.
    EXPECT_TRUE(w.log().wait_line(
        [&](const std::string& l) {
          int x = 0;
          return std::sscanf(l.c_str(), "configure %d", &x) == 1 && x >= target_x;
        },
        from))
        << "the window did not move";
    return desktop::capture(t, s);
  };
  const auto moved = run("desktop_window_screenshot", Json{{"hwnd", w.id()}}, move_then_capture);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Desktop error: 截图失败: 窗口或显示器在截图期间发生变化，请重新截图");

  // The foreground window retitled while the screen is captured: the snapshots differ.
  const CaptureStep retitle_then_capture = [&](const desktop::Target& t, const desktop::CaptureScope& s) {
    const std::size_t from = w.log().line_count();
    w.log().send("title renamed");
    EXPECT_TRUE(w.log().wait_line([](const std::string& l) { return l == "titled renamed"; }, from));
    return desktop::capture(t, s);
  };
  const auto retitled = run("desktop_screenshot", Json::object(), retitle_then_capture);
  ASSERT_FALSE(retitled);
  EXPECT_EQ(retitled.error(), "Tool error: 窗口在截图期间发生变化，请重新截图");
  const std::size_t files_after = fs::exists(dir / "captures") ? std::distance(fs::directory_iterator(dir / "captures"), {}) : 0;
  EXPECT_EQ(files_after, files_before) << "nothing is written for a refused capture";

  const auto titled_only = run("desktop_window_screenshot", Json{{"title", "moving"}});
  EXPECT_EQ(titled_only.error(), "Tool error: 按标题查找窗口仅支持 Windows，请传入 hwnd");
  EXPECT_EQ(run("desktop_window_screenshot", Json{{"hwnd", "12"}, {"title", "x"}}).error(),
            "Tool error: 按标题查找窗口仅支持 Windows，请传入 hwnd");
  EXPECT_EQ(run("desktop_window_screenshot", Json::object()).error(), "Tool error: hwnd or title required");
  // The schema the model reads offers nothing this refusal answers: no parameter of it, given alone with a
  // value of its type, is a title search.
  const auto schemas = desktop_tool_schemas();
  const auto window_shot = std::ranges::find_if(schemas, [](const auto& d) { return d.function.name == "desktop_window_screenshot"; });
  ASSERT_NE(window_shot, schemas.end());
  for (const auto& [key, schema] : window_shot->function.parameters["properties"].items()) {
    const Json value = schema["type"] == "integer" ? Json(1) : Json("x");
    const auto outcome = run("desktop_window_screenshot", Json{{key, value}});
    EXPECT_NE(outcome ? std::string() : outcome.error(), "Tool error: 按标题查找窗口仅支持 Windows，请传入 hwnd") << key;
  }
}

TEST_F(DesktopTools, ScreenSizeIsThePrimaryDisplays) {
  EXPECT_EQ(result_of(run("desktop_screen_size", Json{{"ignored", 1}})), (Json{{"width", 1280}, {"height", 800}}));
  testing::XDisplay wide(1920, 1080, false);
  testing::ScopedEnv display;
  display.set("DISPLAY", wide.name());
  EXPECT_EQ(result_of(run("desktop_screen_size", Json::object())), (Json{{"width", 1920}, {"height", 1080}}));
}

// The rows of a w × h area at (x, y) of an RGBA picture `width` pixels wide.
std::string crop_of(const std::string& rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                    std::uint32_t h) {
  std::string out;
  for (std::uint32_t row = y; row < y + h; ++row) out += rgba.substr((std::size_t{row} * width + x) * 4, std::size_t{w} * 4);
  return out;
}

// A primary monitor away from the screen's origin: the screenshot, as the registry hands it to the window,
// names the monitor's corner in screen_x and screen_y, and an area of its picture is captured again as a
// region at that corner plus the area's place in the picture.
TEST_F(DesktopTools, AScreenshotOfAPrimaryMonitorAwayFromTheOriginNamesItsCorner) {
  testing::XDisplay wide(1200, 600, false);
  testing::ScopedEnv display;
  display.set("DISPLAY", wide.name());
  run_tool("xrandr", {"--setmonitor", "*offset", "500/100x400/100+600+100", "none"});
  // Its quadrants meet at (770, 230): the area below crosses both seams.
  TestWindow w("pattern", 650, 150, 240, 160, false);
  auto services = tools::ToolServices::in_memory();
  services.desktop_family = make_desktop_family({}, nullptr, nullptr);
  tools::ToolRegistry through(std::make_shared<const tools::ToolServices>(std::move(services)));
  through.set_desktop_client(tools::DesktopClient());
  const auto call = [&](const Json& arguments) { return result_of(through.execute("desktop_screenshot", arguments, tools::ToolRun{})); };

  std::string last;
  Json shot;
  ASSERT_TRUE(wait_until([&] {
    shot = call(Json::object());
    last = shot.dump();
    return shot["screen_x"] == 600 && shot["screen_y"] == 100 && shot["width"] == 500 && shot["height"] == 400 &&
           pixels_of(shot["path"].get<std::string>()) ==
               run_tool("import", {"-window", "root", "-crop", "500x400+600+100", "+repage", "-depth", "8", "rgba:-"});
  })) << last;
  const std::string picture = pixels_of(shot["path"].get<std::string>());
  const int sx = 100, sy = 90;
  const Json region = call(Json{{"region", {{"x", shot["screen_x"].get<int>() + sx}, {"y", shot["screen_y"].get<int>() + sy},
                                            {"width", 100}, {"height", 60}}}});
  EXPECT_EQ(region["screen_x"], 700);
  EXPECT_EQ(region["screen_y"], 190);
  EXPECT_TRUE(pixels_of(region["path"].get<std::string>()) == crop_of(picture, 500, sx, sy, 100, 60)) << region.dump();
}

std::string active_window() {
  const std::string out = run_tool("xprop", {"-root", "_NET_ACTIVE_WINDOW"});
  return out.substr(out.rfind(' ') + 1, out.find_last_not_of("\n") - out.rfind(' '));
}

TEST_F(DesktopTools, WindowToolsAgreeWithWmctrlAndXwininfo) {
  TestWindow a("窗口 α", 120, 90, 240, 160);
  TestWindow b("second", 500, 300, 180, 120);

  // A window counts as shown once the window manager maps it, a moment before its client list names it.
  Json listed;
  ASSERT_TRUE(wait_until([&] {
    listed = result_of(run("desktop_windows_list", Json{{"ignored", true}}));
    return listed.is_array() && listed.size() == 2;
  })) << listed.dump();
  const auto reference = testing::wmctrl_windows();
  ASSERT_EQ(listed.size(), reference.size());
  for (const auto& window : listed) {
    const auto it = std::ranges::find(reference, window["hwnd"].get<std::uint32_t>(), &testing::WmctrlWindow::id);
    ASSERT_NE(it, reference.end()) << window.dump();
    EXPECT_EQ(window["process_id"], it->pid);
    EXPECT_EQ(window["width"], it->width);
    EXPECT_EQ(window["height"], it->height);
  }

  // The bare window record, pretty-printed.
  const auto info_outcome = run("desktop_window_info", Json{{"hwnd", a.id()}});
  ASSERT_TRUE(info_outcome) << info_outcome.error();
  const Json info = Json::parse(*info_outcome->output);
  EXPECT_EQ(*info_outcome->output, info.dump(2));
  EXPECT_EQ(info["title"], "窗口 α");
  EXPECT_EQ(info["process_name"], "velkor_test_win");
  EXPECT_EQ(std::make_pair(info["x"].get<int>(), info["y"].get<int>()), xwininfo_position(a.id()));

  ASSERT_TRUE(run("desktop_window_activate", Json{{"hwnd", a.id()}}));
  EXPECT_TRUE(wait_until([&] { return std::stoul(active_window(), nullptr, 16) == a.id(); }));
  const Json activated = result_of(run("desktop_window_activate", Json{{"hwnd", b.id()}}));
  EXPECT_EQ(activated, (Json{{"hwnd", b.id()}, {"foreground", true}}));
  EXPECT_TRUE(wait_until([&] { return std::stoul(active_window(), nullptr, 16) == b.id(); }));

  const Json moved = result_of(run("desktop_window_move", Json{{"hwnd", a.id()}, {"x", 300}, {"y", 200}}));
  EXPECT_EQ(moved, (Json{{"hwnd", a.id()}, {"x", 300}, {"y", 200}}));
  // The window manager puts the frame at the point; the inside sits within its decoration.
  std::pair<int, int> at;
  EXPECT_TRUE(wait_until([&] {
    at = xwininfo_position(a.id());
    return at.first >= 300 && at.first < 310 && at.second >= 200 && at.second < 240;
  })) << at.first << "," << at.second;
  const Json after = Json::parse(*run("desktop_window_info", Json{{"hwnd", a.id()}})->output);
  EXPECT_EQ(std::make_pair(after["x"].get<int>(), after["y"].get<int>()), xwininfo_position(a.id()));
  // Only the window: moved to (0, 0).
  EXPECT_EQ(result_of(run("desktop_window_move", Json{{"hwnd", b.id()}})), (Json{{"hwnd", b.id()}, {"x", 0}, {"y", 0}}));

  EXPECT_EQ(result_of(run("desktop_window_resize", Json{{"hwnd", a.id()}, {"width", 320}, {"height", 210}})),
            (Json{{"hwnd", a.id()}, {"width", 320}, {"height", 210}}));
  EXPECT_TRUE(wait_until([&] { return testing::wmctrl_window(a.id()).width == 320 && testing::wmctrl_window(a.id()).height == 210; }));
  EXPECT_EQ(result_of(run("desktop_window_resize", Json{{"hwnd", b.id()}})),
            (Json{{"hwnd", b.id()}, {"width", 800}, {"height", 600}}));
  EXPECT_TRUE(wait_until([&] { return testing::wmctrl_window(b.id()).width == 800 && testing::wmctrl_window(b.id()).height == 600; }));
}

// What the window information tool's description promises, read from the window's own properties: its
// visibility (mapped or not), its WM_CLASS class name and its EWMH type (stated, or a dialog for a window
// transient for another).
TEST_F(DesktopTools, WindowInfoTellsVisibilityClassAndType) {
  TestWindow plain("plain window", 100, 100, 200, 150);
  TestWindow utility("utility window", 400, 100, 200, 150);
  TestWindow withdrawn("withdrawn window", 700, 100, 200, 150);
  run_tool("xprop", {"-id", std::to_string(utility.id()), "-f", "_NET_WM_WINDOW_TYPE", "32a", "-set",
                     "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY"});
  withdrawn.log().send("hide");
  ASSERT_TRUE(withdrawn.log().wait_line([](const std::string& l) { return l == "hidden"; }));
  plain.log().send("dialog");
  const auto opened = plain.log().wait_line([](const std::string& l) { return l.starts_with("dialog "); });
  ASSERT_TRUE(opened);
  const auto dialog = static_cast<std::uint32_t>(std::stoul(opened->substr(7)));

  struct Case {
    std::uint32_t id;
    const char* title;
    bool visible;
    const char* window_class;
    const char* type;
  };
  const Case cases[] = {
      {plain.id(), "plain window", true, "VelkorTestWindow", "normal"},
      {utility.id(), "utility window", true, "VelkorTestWindow", "utility"},
      {withdrawn.id(), "withdrawn window", false, "VelkorTestWindow", "normal"},
      {dialog, "dialog", true, "", "dialog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Json info;
    // xprop's change reaches the server on its own connection: look until the record shows it.
    EXPECT_TRUE(wait_until([&] {
      auto outcome = run("desktop_window_info", Json{{"hwnd", c.id}});
      if (!outcome) return false;
      info = Json::parse(*outcome->output);
      return info.value("type", "") == c.type;
    })) << info.dump();
    EXPECT_EQ(info["title"], c.title);
    EXPECT_EQ(info["visible"], c.visible);
    EXPECT_EQ(info["class"], c.window_class);
    EXPECT_EQ(info["process_name"], "velkor_test_win");
  }
}

// The answer's "foreground" is what the window manager did with the request, read back (xprop here): a
// withdrawn window is never made active, and the model is told so rather than that it is in front.
TEST_F(DesktopTools, AnActivationTheWindowManagerIgnoresAnswersForegroundFalse) {
  TestWindow front("in front", 100, 100, 240, 160);
  // Each new window is made active as it maps: the second is made only once the first has been, or the
  // first may never be seen active at all.
  ASSERT_TRUE(front.wait_active());
  TestWindow hidden("withdrawn", 400, 100, 240, 160);
  ASSERT_TRUE(hidden.wait_active());
  hidden.log().send("hide");
  ASSERT_TRUE(hidden.log().wait_line([](const std::string& l) { return l == "hidden"; }));
  ASSERT_TRUE(wait_until([&] { return std::stoul(active_window(), nullptr, 16) != hidden.id(); }));
  const Json refused = result_of(run("desktop_window_activate", Json{{"hwnd", hidden.id()}}));
  EXPECT_EQ(refused, (Json{{"hwnd", hidden.id()}, {"foreground", false}}));
  EXPECT_NE(std::stoul(active_window(), nullptr, 16), hidden.id());

  hidden.log().send("show");
  ASSERT_TRUE(hidden.log().wait_line([](const std::string& l) { return l == "mapped"; }));
  Json shown;
  EXPECT_TRUE(wait_until([&] {
    shown = result_of(run("desktop_window_activate", Json{{"hwnd", hidden.id()}}));
    return shown["foreground"] == true;
  })) << shown.dump();
  EXPECT_EQ(std::stoul(active_window(), nullptr, 16), hidden.id());
}

TEST_F(DesktopTools, ClipboardTextIsReadBackByXclip) {
  auto paste = [] { return run_tool("xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"}); };
  EXPECT_EQ(result_of(run("desktop_clipboard_write", Json{{"text", "三个字"}})), (Json{{"chars", 9}}));
  EXPECT_EQ(paste(), "三个字");
  std::string big(100000, 'x');
  EXPECT_EQ(result_of(run("desktop_clipboard_write", Json{{"text", big}})), (Json{{"chars", 100000}}));
  EXPECT_EQ(paste(), big);
  EXPECT_EQ(result_of(run("desktop_clipboard_write", Json{{"text", 42}})), (Json{{"chars", 0}}));
  EXPECT_EQ(paste(), "");
  ASSERT_TRUE(run("desktop_clipboard_write", Json{{"text", "again"}}));
  EXPECT_EQ(result_of(run("desktop_clipboard_clean", Json{{"text", "ignored"}})), (Json{{"cleared", true}}));
  EXPECT_EQ(paste(), "");

  env.set("DISPLAY", ":32767");
  const auto refused = run("desktop_clipboard_write", Json{{"text", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Desktop error: 输入发送失败: ")) << refused.error();
}

TEST_F(DesktopTools, ACallThroughTheRegistryHoldsTheAutomationLock) {
  testing::TempHome home;
  TestWindow w("locked", 100, 100, 120, 90);
  auto services = tools::ToolServices::in_memory();
  services.desktop_family = make_desktop_family({}, nullptr, nullptr);
  tools::ToolRegistry through(std::make_shared<const tools::ToolServices>(std::move(services)));
  through.set_desktop_client(tools::DesktopClient());
  const fs::path lock_file = automation_lock_dir() / "automation.lock";

  // While the server is grabbed the tool's own requests wait, so the call is caught inside its lock.
  xcb_connection_t* grabber = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(grabber), 0);
  xcb_grab_server(grabber);
  free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));
  auto call = std::async(std::launch::async, [&] { return through.execute("desktop_window_info", Json{{"hwnd", w.id()}}, tools::ToolRun{}); });
  const bool held = wait_until([&] { return fs::exists(lock_file); });
  const auto record = read_lock_record(lock_file);
  xcb_ungrab_server(grabber);
  xcb_flush(grabber);
  xcb_disconnect(grabber);
  const auto outcome = call.get();
  ASSERT_TRUE(held);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tool, "desktop_window_info");
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(Json::parse(*outcome->output)["hwnd"], w.id());
  EXPECT_FALSE(fs::exists(lock_file)) << "released after the call";

  EXPECT_EQ(make_desktop_family({}, nullptr, nullptr)->desktop_schemas().size(), 20u);
}

}  // namespace
}  // namespace velkor::desktop_tools
