#pragma once
// Where the HUD strip goes: anchored to the bottom right of the primary monitor's work area until the user
// drags it somewhere, then where the user left it for as long as that point lies on a monitor. Everything
// here is in physical pixels of the window's outer top-left corner; the window shell converts to and from
// its toolkit's units. The position memory tells the program's own moves (whose echoes the window system
// reports like any other move) from the user's.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace velkor::shell::window {

// The strip and its margins to the work area's edges, in logical pixels (times the scale before use).
inline constexpr int kHudWidth = 300;
inline constexpr int kHudHeight = 58;
inline constexpr int kHudRightMargin = 20;
inline constexpr int kHudBottomMargin = 16;

struct HudPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const HudPoint&) const = default;
};

// Where a hidden strip waits: far outside every screen (physical pixels, never scaled).
inline constexpr HudPoint kHudParking{-32000, -32000};

struct HudRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct HudMonitor {
  HudRect whole;
  HudRect work;  // the part that panels and task bars leave free
  double scale = 1.0;
};

// A logical size times the scale, rounded half away from zero, within 0 and the unsigned 32-bit range
// (what is not a number is 0).
std::uint32_t hud_scaled_size(int logical, double scale);
// A logical margin times the scale, rounded the same way, within the signed 32-bit range.
std::int32_t hud_scaled_margin(int logical, double scale);
// The strip's top-left corner at the bottom right of the monitor's work area, never left of or above it.
HudPoint hud_bottom_right(const HudMonitor& primary);
// On some monitor's whole area: left and top edges count, right and bottom edges do not.
bool hud_on_screen(std::span<const HudRect> monitors, HudPoint p);

// What a change of the display's scale asks of the strip.
struct HudRescale {
  enum class Kind { Nothing, Anchor, Move } kind = Kind::Nothing;
  HudPoint to;  // for Move: the user's position clamped into the work area (already stored)
};

// The process's memory of the strip's position. Any thread.
class HudPlacement {
 public:
  // Every move the program makes goes through here before it is asked of the window system.
  void moved_by_program(HudPoint p);
  // A move the window system reports. True when it is taken as the user's: not the echo of the program's
  // last move, and on a monitor. Until that echo has come, what the window system reports is where it put
  // the window on the way (an X11 window manager maps a window again where it last kept it, then moves it
  // as asked), not the user's.
  bool moved(HudPoint p, std::span<const HudRect> monitors);
  // The user has begun to drag the strip: what is reported from here on is theirs, echo or not.
  void drag_started();
  // Where the strip is shown: the user's position while it lies on a monitor, else the bottom right.
  HudPoint show_position(const HudMonitor& primary, std::span<const HudRect> monitors) const;
  // The scale changed to `scale`: before any user move the strip goes back to the bottom right; after one,
  // the user's position is kept inside the primary monitor's work area (no margins).
  HudRescale rescaled(double scale, const std::optional<HudMonitor>& primary);

  bool user_moved() const { return user_moved_.load(); }
  std::optional<HudPoint> user_position() const;
  std::optional<HudPoint> last_set() const;

 private:
  mutable std::mutex last_mutex_;
  std::optional<HudPoint> last_set_;
  bool echo_pending_ = false;  // under last_mutex_
  std::atomic<bool> user_moved_{false};
  mutable std::mutex user_mutex_;
  std::optional<HudPoint> user_pos_;
};

}  // namespace velkor::shell::window
