/*
 * Computes in 64-bit and hands back 32-bit pixel positions for the strip, and keeps two memories:
 * the last position the program set and the last one taken as the user's. A reported move is
 * checked against the first before it may replace the second, which show_position and rescaled
 * then read. Each memory has its own mutex, and the two are never held together, so no lock order
 * is needed.
 */
#include "src/window/hud_placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/log.hpp"

namespace velkor::shell::window {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t to_int32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kInt32Min, kInt32Max)); }

// v within [low, max(low, high)], as the strip is kept inside an area that may be narrower than it.
std::int32_t clamp_into(std::int64_t v, std::int64_t low, std::int64_t high) {
  // std::clamp is undefined when its low bound exceeds its high one, so an area narrower than the
  // strip collapses the range to low and the strip sits at the area's left or top edge.
  return to_int32(std::clamp(v, low, std::max(low, high)));
}

// The strip's size at this scale, as signed numbers for the position sums.
std::int64_t scaled_width(double scale) { return hud_scaled_size(kHudWidth, scale); }
std::int64_t scaled_height(double scale) { return hud_scaled_size(kHudHeight, scale); }

// With a work area of 1920x1040 at the origin and scale 1.5 the strip is 450 wide, so a point at
// (1800, 500) comes back as (1470, 500).
HudPoint clamp_into_work(HudPoint p, const HudRect& work, double scale) {
  const std::int64_t ax = work.x;
  const std::int64_t ay = work.y;
  return {clamp_into(p.x, ax, ax + work.width - scaled_width(scale)),
          clamp_into(p.y, ay, ay + work.height - scaled_height(scale))};
}

}  // namespace

std::uint32_t hud_scaled_size(int logical, double scale) {
  const double v = std::round(static_cast<double>(logical) * scale);
  // NaN and out-of-range values are caught before the cast, since converting a double that does
  // not fit the integer type is undefined.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t hud_scaled_margin(int logical, double scale) {
  const double v = std::round(static_cast<double>(logical) * scale);
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(kInt32Min)) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(kInt32Max)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// For a work area of 1920x1040 at the origin and scale 1, x is 1920 - 20 - 300 = 1600 and y is
// 1040 - 16 - 58 = 966.
HudPoint hud_bottom_right(const HudMonitor& primary) {
  const HudRect& a = primary.work;
  const std::int64_t w = scaled_width(primary.scale);
  const std::int64_t h = scaled_height(primary.scale);
  const std::int64_t mx = hud_scaled_margin(kHudRightMargin, primary.scale);
  const std::int64_t my = hud_scaled_margin(kHudBottomMargin, primary.scale);
  const std::int64_t ax = a.x;
  const std::int64_t ay = a.y;
  return {clamp_into(ax + a.width - mx - w, ax, ax + a.width - w),
          clamp_into(ay + a.height - my - h, ay, ay + a.height - h)};
}

bool hud_on_screen(std::span<const HudRect> monitors, HudPoint p) {
  return std::any_of(monitors.begin(), monitors.end(), [p](const HudRect& m) {
    // The sums are widened because a monitor's origin plus its width can exceed 32 bits.
    return m.x <= p.x && std::int64_t{p.x} < std::int64_t{m.x} + m.width && m.y <= p.y &&
           std::int64_t{p.y} < std::int64_t{m.y} + m.height;
  });
}

void HudPlacement::moved_by_program(HudPoint p) {
  std::lock_guard lock(last_mutex_);
  last_set_ = p;
  echo_pending_ = true;
}

void HudPlacement::drag_started() {
  std::lock_guard lock(last_mutex_);
  echo_pending_ = false;
}

bool HudPlacement::moved(HudPoint p, std::span<const HudRect> monitors) {
  {
    std::lock_guard lock(last_mutex_);
    if (last_set_ == p) {  // the echo of the program's own move
      echo_pending_ = false;
      return false;
    }
    // A position other than the awaited one leaves the flag set, so further intermediate reports
    // are ignored too, until the echo arrives or a drag starts.
    if (echo_pending_) return false;
  }
  if (!hud_on_screen(monitors, p)) return false;
  user_moved_.store(true);
  std::lock_guard lock(user_mutex_);
  user_pos_ = p;
  return true;
}

HudPoint HudPlacement::show_position(const HudMonitor& primary, std::span<const HudRect> monitors) const {
  const auto user = user_position();
  // The stored position is kept even when its monitor is gone, so it applies again once a monitor
  // covers it.
  if (user && user_moved() && hud_on_screen(monitors, *user)) return *user;
  return hud_bottom_right(primary);
}

HudRescale HudPlacement::rescaled(double scale, const std::optional<HudMonitor>& primary) {
  if (!user_moved()) {
    VLOG_INFO("[HUD] 缩放变化为 {}，重新贴回工作区右下角", scale);
    return {HudRescale::Kind::Anchor, {}};
  }
  const auto user = user_position();
  if (!user || !primary) return {};
  const HudPoint clamped = clamp_into_work(*user, primary->work, scale);
  // A position that still fits yields Nothing, which spares the window a needless move.
  if (clamped == *user) return {};
  VLOG_INFO("[HUD] 缩放变化后用户位置越界 ({}x{} → {}x{})，夹回工作区", user->x, user->y, clamped.x, clamped.y);
  {
    std::lock_guard lock(user_mutex_);
    user_pos_ = clamped;
  }
  return {HudRescale::Kind::Move, clamped};
}

std::optional<HudPoint> HudPlacement::user_position() const {
  std::lock_guard lock(user_mutex_);
  return user_pos_;
}

std::optional<HudPoint> HudPlacement::last_set() const {
  std::lock_guard lock(last_mutex_);
  return last_set_;
}

}  // namespace velkor::shell::window
