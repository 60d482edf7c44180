#pragma once
// Key names, key codes and the pure arithmetic of pointer input: what a key name means, how a scroll turns
// into wheel steps and the path a drag follows. Nothing here touches the display.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_error.hpp"

namespace velkor::desktop {

// The key the injection service sends, as an X keysym name ("Control_L", "Return", "a").
struct InputKey {
  std::string keysym;
  bool operator==(const InputKey&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A key name (any letter case) to its 16-bit code in the Windows virtual-key numbering.
// Unknown names fail with "unknown key: " and the name as passed.
DesktopResult<std::uint16_t> key_to_vk(std::string_view name);

// A code of the key table to its key; any other fails with "unsupported key code: 0x" and the code.
DesktopResult<InputKey> vk_to_input_key(std::uint16_t code);

// Checks a chord's names: at least one, every one known.
DesktopResult<void> validate_keys(const std::vector<std::string>& names);

// Signed wheel steps for a scroll: "up" and "left" negative, "down" and "right" positive.
DesktopResult<std::int32_t> scroll_delta(std::string_view direction, std::int32_t amount);

// Whether a scroll direction moves along the horizontal axis.
bool scroll_is_horizontal(std::string_view direction);

// The points of a drag from start to end in `steps` moves: eased in and out, swinging at most 1.5 pixels
// across the line, the last point exactly the end.
std::vector<Point> drag_path(std::int32_t sx, std::int32_t sy, std::int32_t ex, std::int32_t ey, std::uint32_t steps);

}  // namespace velkor::desktop
