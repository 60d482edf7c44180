#pragma once
// Where a pointer tool acts: an element of a perceived capture (capture id and element id) or absolute
// screen coordinates. Before any input, the capture is checked to be current, the target window brought
// to the front and checked to be the window the model saw, and the capture spent, so one capture drives at
// most one click, scroll or drag. Every refusal is a text; nothing has been sent when it is given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/client.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_tools {

struct PointerTarget {
  std::optional<desktop::CaptureContext> capture;
  std::optional<desktop::Point> point;
  std::optional<std::int32_t> hwnd;
  // The target window as it was before it was brought to the front.
  std::optional<desktop::WindowSnapshot> window_before;
};

struct CaptureReference {
  std::string capture_id;
  std::uint32_t element_id = 0;
};

// The capture id (a non-empty string) and element id (an integer from 0 to 4294967295) under the keys.
std::expected<CaptureReference, std::string> capture_reference(const Json& arguments, std::string_view capture_key,
                                                               std::string_view element_key);

// The mouse tool's target for `action` ("move", "click", "double_click", "hover" or "scroll"). The clicks
// and the scroll spend the capture; a move or hover leaves it usable.
std::expected<PointerTarget, std::string> resolve_pointer_target(const desktop::DesktopClient& client,
                                                                 const Json& arguments, std::string_view action);

// The drag's two element points, both captures spent; nothing when the call names no element (it then
// reads coordinates).
std::expected<std::optional<std::pair<desktop::Point, desktop::Point>>, std::string> resolve_drag_endpoints(
    const desktop::DesktopClient& client, const Json& arguments);

}  // namespace velkor::desktop_tools
