// Window management against a real X server and window manager, checked against wmctrl, xwininfo and
// xdotool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "desktop/linux_window.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

namespace velkor::desktop {
namespace {

using testing::run_tool;
using testing::shared_x_display;
using testing::TestWindow;
using testing::wmctrl_windows;
using testing::xwininfo_position;

// Opens real windows, calls the window functions on them and compares their JSON answers with what
// outside tools and the windows' own logs report. The functions take no connection, only window
// ids and numbers, so the DISPLAY variable decides which server they reach. The fixture's tests
// use the shared display with its window manager, while the others set DISPLAY themselves through
// a ScopedEnv. Window manager and server act on requests in their own time, so state that may lag
// is polled for before it is compared.
class LinuxWindow : public ::testing::Test {
 protected:
  void SetUp() override { shared_x_display(); }
};

TEST_F(LinuxWindow, ListAndInfoAgreeWithTheReferenceTools) {
  TestWindow a("Velkor 窗口 α", 120, 90, 240, 160);
  TestWindow b("second", 500, 300, 180, 120);
  // Every window wmctrl knows is listed in the same order with the same id, size and process (once the
  // window manager has forgotten the windows of earlier tests).
  Json list;
  std::vector<testing::WmctrlWindow> reference;
  // Fills list and reference on each try, so the checks after the wait compare the very pair that
  // agreed and not a fresh read.
  const auto agree = [&] {
    auto l = windows_list();
    if (!l) return false;
    list = *l;
    reference = wmctrl_windows();
    const auto& records = list["result"];
    // Has to come before the loop, which indexes both lists by the same i.
    if (records.size() != reference.size()) return false;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      if (records[i]["hwnd"] != reference[i].id) return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::wait_until(agree)) << list.dump();
  EXPECT_EQ(list["success"], true);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(list["result"][i]["width"], reference[i].width);
    EXPECT_EQ(list["result"][i]["height"], reference[i].height);
    EXPECT_EQ(list["result"][i]["process_id"], reference[i].pid);
  }
  // Just the two windows opened above; a leftover from another test would show up here.
  EXPECT_EQ(list["result"].size(), 2u);
  auto info = window_info(a.id());
  ASSERT_TRUE(info) << info.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  // The vector keeps the order of the keys, so a reordered record fails as well as a missing
  // field.
  EXPECT_EQ(keys, (std::vector<std::string>{"hwnd", "title", "x", "y", "width", "height", "process_id", "process_name",
                                              "visible", "class", "type"}));
  EXPECT_EQ((*info)["title"], "Velkor 窗口 α");
  EXPECT_EQ((*info)["width"], 240);
  EXPECT_EQ((*info)["height"], 160);
  EXPECT_EQ((*info)["process_name"], "velkor_test_win");  // the kernel keeps 15 bytes of a process name
  // openbox framed the window: its screen position is where xwininfo and xdotool see it, not (0, 0) in
  // the frame.
  const auto [ax, ay] = xwininfo_position(a.id());
  EXPECT_EQ((*info)["x"], ax);
  EXPECT_EQ((*info)["y"], ay);
  // Agreement alone would also hold if both sides reported the origin.
  EXPECT_TRUE(ax > 0 || ay > 0);
  EXPECT_NE(run_tool("xdotool", {"search", "--name", "Velkor"}).find(std::to_string(a.id())), std::string::npos);
}

TEST_F(LinuxWindow, ActivateAndForeground) {
  TestWindow a("first", 50, 50, 200, 100);
  TestWindow b("other", 600, 400, 150, 100);
  // Activating one after the other makes the foreground change hands, which leaves b active for
  // the checks after the loop.
  for (const TestWindow* w : {&a, &b}) {
    const auto start = std::chrono::steady_clock::now();
    auto activated = window_activate(w->id());
    // The call itself lasts at least 200 milliseconds, so callers must expect it to block that
    // long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_TRUE(activated);
    EXPECT_EQ(activated->dump(), "{\"success\":true,\"result\":{\"hwnd\":" + std::to_string(w->id()) + ",\"foreground\":true}}");
    ASSERT_TRUE(testing::wait_until([&] { return (*foreground_hwnd())["result"]["hwnd"] == w->id(); }));
    EXPECT_EQ(run_tool("xdotool", {"getactivewindow"}), std::to_string(w->id()) + "\n");
  }
  EXPECT_EQ((*window_is_foreground(b.id()))["result"]["foreground"], true);
  EXPECT_EQ((*window_is_foreground(a.id()))["result"]["foreground"], false);
}

TEST_F(LinuxWindow, MissingWindowsAndProperties) {
  // A window id that does not exist: info fails with the protocol error, a move is delivered unanswered.
  auto info = window_info(0x7ffffff);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().to_string().starts_with("Tool error: get_geometry reply: BadDrawable")) << info.error().to_string();
  // The move succeeds although the window does not exist, so its answer repeats the requested
  // position and is no proof that anything moved.
  auto moved = window_move(0x7ffffff, 1, 2);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["result"]["x"], 1);
  // Titles: _NET_WM_NAME first, cut at 1024 bytes; WM_NAME without it; no process without _NET_WM_PID.
  TestWindow w("start", 40, 40, 120, 80);
  const std::string id = std::to_string(w.id());
  std::string long_title = "a";
  // The title is 1 + 600 * 2 = 1201 bytes. The leading "a" makes the cut at 1024 fall inside a
  // character: "a" and 511 whole "é" take 1023 bytes, and byte 1024 is the first half of the next
  // one.
  for (int i = 0; i < 600; ++i) long_title += "é";
  run_tool("xprop", {"-id", id, "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", long_title});
  // Set to a different text, so that the title tells which of the two properties was read.
  run_tool("xprop", {"-id", id, "-f", "WM_NAME", "8s", "-set", "WM_NAME", "legacy"});
  auto cut = window_info(w.id());
  ASSERT_TRUE(cut);
  // The half character left by the cut becomes U+FFFD, three bytes in UTF-8, so the result is
  // valid text but 1026 bytes long, more than the limit.
  EXPECT_EQ((*cut)["title"], long_title.substr(0, 1023) + "\xEF\xBF\xBD");
  run_tool("xprop", {"-id", id, "-remove", "_NET_WM_NAME"});
  run_tool("xprop", {"-id", id, "-remove", "_NET_WM_PID"});
  auto legacy = window_info(w.id());
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)["title"], "legacy");
  // A missing process id is not an error: the record still comes back, with 0 and no name.
  EXPECT_EQ((*legacy)["process_id"], 0);
  EXPECT_EQ((*legacy)["process_name"], "");
  run_tool("xprop", {"-id", id, "-remove", "WM_NAME"});
  EXPECT_EQ((*window_info(w.id()))["title"], "");
}

TEST(LinuxWindowConnect, WaylandAndMissingDisplayTexts) {
  testing::ScopedEnv env;
  // Without DISPLAY the connection fails in each case; WAYLAND_DISPLAY only decides which
  // explanation the error gives.
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", "wayland-0");
  const std::string wayland = "Tool error: 当前桌面环境为 Wayland，窗口管理功能不可用。请切换到 X11 会话。 (";
  // The list is built before the loop starts, so all seven calls run under the environment set
  // above.
  for (auto r : {windows_list(), window_info(1), window_move(1, 0, 0), window_resize(1, 1, 1), window_activate(1),
                 foreground_hwnd(), window_is_foreground(1)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(wayland)) << r.error().to_string();
    // The text in the brackets is left unchecked; only the fixed wording around it matters here.
    EXPECT_TRUE(r.error().to_string().ends_with(")"));
  }
  env.set("WAYLAND_DISPLAY", "");
  EXPECT_TRUE(windows_list().error().to_string().starts_with(wayland));
  // With both variables gone the message speaks of an unreachable X11 server instead.
  env.set("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_TRUE(window_info(1).error().to_string().starts_with(
      "Tool error: 无法连接 X11 服务，请确认 DISPLAY 环境变量已设置。 ("));
}

// Without a window manager the server applies a move or resize at once, so the request itself shows.
TEST(LinuxWindowBare, MoveAndResizeReachTheServer) {
  // Declared before the window, so it is destroyed after it and the server outlives its client.
  testing::XDisplay bare(640, 480, false);
  testing::ScopedEnv env;
  env.set("DISPLAY", bare.name());
  TestWindow a("mover", 50, 50, 200, 100, false);
  auto moved = window_move(a.id(), 300, 200);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->dump(), "{\"success\":true,\"result\":{\"hwnd\":" + std::to_string(a.id()) + ",\"x\":300,\"y\":200}}");
  // Waits until the move has arrived, so the resize below starts from a known position.
  ASSERT_TRUE(a.wait_position(300, 200)) << ::testing::PrintToString(a.log().lines());
  auto resized = window_resize(a.id(), 320, 180);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->dump(), "{\"success\":true,\"result\":{\"hwnd\":" + std::to_string(a.id()) + ",\"width\":320,\"height\":180}}");
  // Position and size stand in one line: 300 200 is left from the move and 320 180 comes from the
  // resize, so resizing did not shift the window.
  ASSERT_TRUE(a.log().wait_line([](const std::string& l) { return l == "configure 300 200 320 180"; }));
  auto info = window_info(a.id());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["x"], 300);
  EXPECT_EQ((*info)["y"], 200);
  EXPECT_EQ((*info)["width"], 320);
  EXPECT_EQ(xwininfo_position(a.id()), (std::pair{300, 200}));
}

TEST(LinuxWindowBare, WithoutAWindowManagerNothingIsListedOrActive) {
  testing::XDisplay bare(320, 240, false);
  testing::ScopedEnv env;
  env.set("DISPLAY", bare.name());
  auto list = windows_list();
  ASSERT_TRUE(list) << list.error().to_string();
  // Having no window manager counts as an empty list, not as a failure.
  EXPECT_EQ(list->dump(), "{\"success\":true,\"result\":[]}");
  auto active = foreground_hwnd();
  ASSERT_TRUE(active);
  // No active window is reported as success with id 0 and a note, so callers must check for 0
  // before using the id.
  EXPECT_EQ((*active)["result"]["hwnd"], 0);
  EXPECT_EQ((*active)["result"]["note"], kNoActiveWindowNote);
  // With nothing active, an id is simply not in the foreground; the question itself does not fail.
  EXPECT_EQ((*window_is_foreground(5))["result"]["foreground"], false);
}

}  // namespace
}  // namespace velkor::desktop
