#pragma once
// A private X display for desktop tests: Xvfb on a display number it picks itself, with the openbox window
// manager, and a test window program that paints known colours, moves on request and logs its input.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/line_child.hpp"
#include "support/wait_until.hpp"  // the desktop tests wait for windows and events with it
#include "utils/process.hpp"

namespace velkor::testing {

class XDisplay {
 public:
  // Starts Xvfb with one screen of the given size and, when asked, openbox; waits until both serve.
  // Throws when either cannot start within the bound, so a missing peer fails the test.
  XDisplay(int width, int height, bool with_window_manager = true);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

 private:
  void stop();

  std::string name_;
  std::optional<Child> server_;
  std::optional<Child> wm_;
};

// The display of this test process (1280×800, with openbox), started on first use and exported as
// DISPLAY; stopped when the process ends.
XDisplay& shared_x_display();

// The painted test window (WM_CLASS "velkor_test_window", "VelkorTestWindow"): its client area is four quadrants, top-left red (255,0,0), top-right green
// (0,255,0), bottom-left blue (0,0,255), bottom-right white (255,255,255). Its log lines:
//   ready <window id>                 mapped, painted and shown by the window manager
//   configure <x> <y> <w> <h>         its inside in root coordinates after a change
//   key_press <keysym hex> / key_release <keysym hex>
//   button_press <button> <root x> <root y> / button_release ...
//   motion <root x> <root y> <button-1 held 0|1>
//   painted <what> / titled <title>   after a repaint or retitle the server has handled
// It understands "move <x> <y>", "resize <w> <h>", "hide" (unmaps it: "unmapped"), "show" (maps it again:
// "mapped") and "exit" on its standard input, and repaints on
// request: "fill <rrggbb>" (one colour), "quadrants", "text <x> <y> <scale> <glyphs>" (black glyphs of a
// 5 × 7 font, each font pixel a scale × scale square, a pitch of 7 font pixels, on white; O, K, A and B
// have ink, any other character is a space), and "title <text>" retitles it. "hide" withdraws it (logs
// "hidden"); "dialog" opens a second window of the same process that asks to be active and logs
// "dialog <window id>" once the window manager names it the active window; "modal <window id>" opens such a
// dialog as a modal one over that window (of any program), and logs the same line.
class TestWindow {
 public:
  // `managed`: a window manager runs and frames the window before it counts as shown.
  TestWindow(const std::string& title, int x, int y, int width, int height, bool managed = true);
  // Returns once the window manager has let go of the window.
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  std::uint32_t id() const { return id_; }
  LineChild& log() { return child_; }
  // Waits until a "configure" line says the window's inside is at (x, y) in root coordinates.
  bool wait_position(int x, int y, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the window manager names this window the active one (_NET_ACTIVE_WINDOW on the root). A
  // new window is "ready" once framed and painted; the manager gives it the focus after that, in its own
  // time, so a test that needs it in the foreground waits for this first.
  bool wait_active(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  LineChild child_;
  std::uint32_t id_ = 0;
};

// A GTK 3 window holding one text entry; prints "ready" once its entry has the keyboard focus and
// "text <entry text>" each time Enter is pressed in it.
class GtkEntryWindow {
 public:
  GtkEntryWindow();
  LineChild& log() { return child_; }

 private:
  LineChild child_;
};

// A GTK 3 window of text lines drawn by Pango on light and dark panels (text_window.cpp). Coordinates are
// inside the window; a line's ink is that of the panel under its top-left corner.
struct TextPanel {
  int x = 0, y = 0, w = 0, h = 0;
  bool dark = false;
};
struct TextLine {
  int x = 0, y = 0;
  int px = 0;          // the font's pixel size
  std::string family;  // a fontconfig family name
  std::string text;
};
struct InkBox {
  int x = 0, y = 0, w = 0, h = 0;
};
class TextWindow {
 public:
  // Returns once the lines are painted and shown; throws when the window does not come up within the bound.
  TextWindow(int x, int y, int width, int height, const std::vector<TextPanel>& panels,
             const std::vector<TextLine>& lines);
  // Returns once the window manager has let go of the window.
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;
  std::uint32_t id() const { return id_; }
  LineChild& log() { return child_; }
  // Each line's ink rectangle inside the window, as Pango measured what it drew.
  const std::vector<InkBox>& ink() const { return ink_; }
  // The window's inside in root coordinates once the window manager is done placing it (the X server's
  // answer twice the same, and the last position the window itself was told of); a failure when it never
  // settles.
  std::pair<int, int> settled_origin();

 private:
  LineChild child_;
  std::uint32_t id_ = 0;
  std::vector<InkBox> ink_;
};

// Returns once the window manager no longer lists the window (its program has ended); a failure after 10 s.
void wait_window_let_go(std::uint32_t id);

// Runs a program to its end (20 s bound), failing the test on a non-zero exit; its standard output.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// One line of `wmctrl -lpG` (id, desktop, pid, x, y, width, height, host, title): what the window manager
// lists, the reference the window code is checked against.
struct WmctrlWindow {
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  int width = 0, height = 0;
};
// Every window wmctrl lists, in its order.
std::vector<WmctrlWindow> wmctrl_windows();
// The window of that id as wmctrl lists it; a zero record when it is not listed.
WmctrlWindow wmctrl_window(std::uint32_t id);

// xwininfo's "Absolute upper-left X/Y" of a window; -1 where it prints none.
std::pair<int, int> xwininfo_position(std::uint32_t id);


}  // namespace velkor::testing
