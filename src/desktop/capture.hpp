#pragma once
// Screen and window capture on X11: the primary monitor, one window, or any desktop rectangle stitched
// from the monitors it crosses, as RGBA frames. Calls share one connection to the display named by DISPLAY
// and a few shared-memory segments the size of the screen, kept for the process and opened again when
// DISPLAY changes or the server went away; captures from several threads take turns. A large frame's pixels
// live in the segment the server wrote them into (converted there) until the frame lets go of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "desktop/desktop_error.hpp"
#include "desktop/image.hpp"

namespace velkor::desktop {

// What a desktop call addresses. Capture reads only whether it is a window and its handle.
struct Target {
  enum class Kind : unsigned char { Window, Named };
  Kind kind = Kind::Window;
  std::int64_t hwnd = 0;
  std::string text;
  std::string second;

  static Target window(std::int64_t hwnd, std::string title = {}) { return {Kind::Window, hwnd, std::move(title), {}}; }
  static Target named(std::string a, std::string b) { return {Kind::Named, 0, std::move(a), std::move(b)}; }
  bool is_window() const { return kind == Kind::Window; }
};

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct PrimaryDisplay {
  bool operator==(const PrimaryDisplay&) const = default;
};
struct WindowScope {
  bool operator==(const WindowScope&) const = default;
};
struct Region {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Region&) const = default;
};
// The square of side 2 × radius centred on (x, y).
struct Around {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t radius = 0;
  bool operator==(const Around&) const = default;
};
using CaptureScope = std::variant<PrimaryDisplay, WindowScope, Region, Around>;

struct Frame {
  std::string id;  // a random UUID, fresh per frame
  RgbaImage image;
  CaptureScope scope;  // an Around capture carries the Region it became
  std::chrono::system_clock::time_point captured_at;
  bool from_window = false;
};

// One monitor as the display reports it (RandR monitors; the whole screen when there are none).
struct Monitor {
  ScreenRect rect;
  bool primary = false;
  std::string name;
};

// The monitors in the server's order. Where none is marked primary (Xvfb marks none), the one at (0, 0),
// else the first, counts as primary.
DesktopResult<std::vector<Monitor>> list_monitors();
// RandR's own answer, for a caller that sizes itself by the real monitors (the managed browser's window):
// the server's order, no monitor marked primary unless the server marks it, no stand-in screen when RandR
// lists none, and an error where the display cannot be opened or has no RandR 1.5.
DesktopResult<std::vector<Monitor>> list_randr_monitors();

DesktopResult<Frame> capture(const Target& target, const CaptureScope& scope);
// The frame and the scope's rectangle, refused when the rectangle changed while the pixels were read.
DesktopResult<std::pair<Frame, ScreenRect>> capture_with_geometry(const Target& target, const CaptureScope& scope);
// The same with the capture step given: lets a caller act between the two geometry reads.
DesktopResult<std::pair<Frame, ScreenRect>> capture_with_geometry(
    const Target& target, const CaptureScope& scope,
    const std::function<DesktopResult<Frame>(const Target&, const CaptureScope&)>& capture_step);
// The desktop rectangle a scope covers; a window's in root (screen) coordinates.
DesktopResult<ScreenRect> scope_geometry(const Target& target, const CaptureScope& scope);
// A window's own pixels at its size; never the screen in its place.
DesktopResult<Frame> capture_window(const Target& target);
// A desktop rectangle; parts no monitor covers stay transparent black. At most 64,000,000 pixels.
DesktopResult<Frame> capture_desktop_region(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

Frame convert_to_frame(RgbaImage image, CaptureScope scope, bool from_window);

}  // namespace velkor::desktop
