/*
 * Turns a pointer tool's JSON arguments into screen points, checking windows and captures on the
 * way and answering with a refusal text at the first check that fails. The mouse path finds the
 * element or coordinates, raises the window, compares its snapshots before and after, validates
 * the capture and tests the point against the window. The drag path resolves two elements in a
 * similar way, without comparing snapshots. Consuming a capture comes last in both, so a refusal
 * by an earlier check leaves it unspent. No input is sent from here; the caller receives the
 * points.
 */
#include "desktop_tools/pointer_target.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "desktop_tools/arguments.hpp"
#include "desktop_tools/foreground.hpp"

namespace velkor::desktop_tools {
namespace {

const std::string_view kPointNeeded = text_pattern(TextCode::DeskPointNeeded);

bool present(const Json& arguments, std::string_view key) { return member(arguments, key) != nullptr; }

// A JSON integer from 0 to 4294967295 (never a float, even 3.0).
std::optional<std::uint32_t> element_number(const Json* value) {
  // A missing member arrives as a null pointer and is refused like a wrong type, so callers can
  // pass the lookup's result straight in.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  // An integer held as signed ends up here, so a value such as -1 has to be refused before the
  // cast, which would turn it into 4294967295.
  const auto i = value->get<std::int64_t>();
  if (i < 0 || i > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

// The right and bottom edges lie outside: a window at x 100 with width 50 holds 100 to 149. The
// sums are made in 64 bits so that a window near the 32-bit limit cannot wrap, and a window of
// zero width or height holds no point.
bool inside(const desktop::Bounds& b, desktop::Point p) {
  const std::int64_t x = p.x, y = p.y;
  return b.x <= x && x < std::int64_t{b.x} + b.width && b.y <= y && y < std::int64_t{b.y} + b.height;
}

// The half is rounded down, so x 100 with width 51 gives 125. For a window with a positive size
// the result passes inside().
desktop::Point centre(const desktop::Bounds& b) {
  return {static_cast<std::int32_t>(std::int64_t{b.x} + b.width / 2),
          static_cast<std::int32_t>(std::int64_t{b.y} + b.height / 2)};
}

}  // namespace

std::expected<CaptureReference, std::string> capture_reference(const Json& arguments, std::string_view capture_key,
                                                               std::string_view element_key) {
  const Json* id = member(arguments, capture_key);
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::unexpected(render(TextCode::DeskArgumentNotText, {capture_key}));
  }
  // The refusals name the key they were given, so a drag's caller can tell which end was wrong.
  const auto element = element_number(member(arguments, element_key));
  if (!element) return std::unexpected(render(TextCode::DeskArgumentNotCount, {element_key}));
  return CaptureReference{id->get<std::string>(), *element};
}

std::expected<PointerTarget, std::string> resolve_pointer_target(const desktop::DesktopClient& client,
                                                                 const Json& arguments, std::string_view action) {
  // The result has two layers: the outer one carries an error text, the inner one is empty when no
  // window was named. Hence *hwnd tests for a window below and **hwnd reads its number.
  const auto hwnd = optional_i32(arguments, "hwnd");
  if (!hwnd) return std::unexpected(hwnd.error());
  PointerTarget target;

  const bool has_capture = present(arguments, "capture_id");
  const bool has_element = present(arguments, "element_id");
  // An element number is looked up within its capture, so one id without the other is refused
  // instead of falling back to x and y.
  if (has_capture != has_element) return std::unexpected(render(TextCode::DeskCaptureElementPaired));
  if (has_capture) {
    if (present(arguments, "x") || present(arguments, "y")) {
      return std::unexpected(render(TextCode::DeskCaptureElementWithPoint));
    }
    const Json* id = member(arguments, "capture_id");
    if (!id->is_string()) return std::unexpected(render(TextCode::DeskCaptureIdNotText));
    const auto element = element_number(member(arguments, "element_id"));
    if (!element) return std::unexpected(render(TextCode::DeskArgumentNotCount, {"element_id"}));
    auto resolved = client.resolve_capture_element(id->get_ref<const std::string&>(), *element);
    if (!resolved) return std::unexpected(resolved.error().to_string());
    target.capture = std::move(resolved->first);
    target.point = resolved->second;
    // A window recorded by the capture is used even when the call names none, and an hwnd in the
    // call must agree with it. Without a recorded window the call's own hwnd, possibly empty, is
    // taken.
    if (const auto& recorded = target.capture->target()) {
      if (*hwnd && **hwnd != recorded->hwnd) return std::unexpected(render(TextCode::DeskHwndNotOfCapture));
      target.hwnd = recorded->hwnd;
    } else {
      target.hwnd = *hwnd;
    }
  } else {
    target.hwnd = *hwnd;
  }

  // With no window known this whole step is skipped, so a call with bare x and y does not change
  // which window is in front.
  if (target.hwnd) {
    auto before = client.window_snapshot(*target.hwnd);
    if (!before) return std::unexpected(before.error().to_string());
    target.window_before = std::move(*before);
    // The point is checked against the window's place, not against what covers it: a click goes out only
    // once the window manager names the window active, or it would land in whatever stayed in front.
    if (!ensure_foreground_confirmed(client, *target.hwnd)) {
      return std::unexpected(render(TextCode::DeskWindowNotActivated));
    }
    // Raising a window can also move or resize it, and a point chosen from the earlier picture
    // would then land elsewhere. Any difference the snapshot comparison finds is a refusal.
    auto after = client.window_snapshot(*target.hwnd);
    if (!after) return std::unexpected(after.error().to_string());
    if (*after != *target.window_before) {
      return std::unexpected(render(TextCode::DeskWindowChangedDuringActivation));
    }
  }

  // Runs after the activation, so it judges the state that raising the window left behind.
  if (target.capture) {
    if (auto valid = client.validate_capture_context(*target.capture); !valid) {
      return std::unexpected(valid.error().to_string());
    }
  }

  if (!target.point) {
    const auto x = optional_i32(arguments, "x");
    if (!x) return std::unexpected(x.error());
    const auto y = optional_i32(arguments, "y");
    if (!y) return std::unexpected(y.error());
    // One coordinate alone is refused for every action, scroll included. A scroll with neither
    // coordinate and no window passes with an empty point, which the caller has to handle.
    if (*x && *y) {
      target.point = desktop::Point{**x, **y};
    } else if (*x || *y || action != "scroll") {
      return std::unexpected(std::string(kPointNeeded));
    } else if (target.window_before) {
      // A scroll at a window without a point turns the wheel over the window's middle.
      target.point = centre(target.window_before->bounds);
    }
  }

  // A window known only through a capture of another scope does not bind the point. Where it does
  // bind, a window at x 100 with width 800 accepts x 899 and refuses 900.
  const bool held_to_window = *hwnd || (target.capture && target.capture->scope() == "window");
  if (target.point && target.window_before && held_to_window && !inside(target.window_before->bounds, *target.point)) {
    return std::unexpected(
        render(TextCode::DeskPointOutsideWindow, {fmt::to_string(target.point->x), fmt::to_string(target.point->y)}));
  }

  // Nothing after this step can refuse; placed earlier, it would cost the caller the capture on a
  // click that is then turned down.
  if (target.capture && (action == "click" || action == "double_click" || action == "scroll")) {
    if (auto spent = client.consume_capture(target.capture->capture_id()); !spent) {
      return std::unexpected(spent.error().to_string());
    }
  }
  return target;
}

std::expected<std::optional<std::pair<desktop::Point, desktop::Point>>, std::string> resolve_drag_endpoints(
    const desktop::DesktopClient& client, const Json& arguments) {
  constexpr std::array<std::string_view, 4> kElementKeys = {"start_capture_id", "start_element_id", "end_capture_id",
                                                            "end_element_id"};
  constexpr std::array<std::string_view, 4> kCoordinateKeys = {"start_x", "start_y", "end_x", "end_y"};
  const auto any = [&](const auto& keys) {
    for (auto key : keys) {
      if (present(arguments, key)) return true;
    }
    return false;
  };
  // The empty optional is a success, distinct from an error. A single element key is enough to
  // commit the call to elements: start_element_id alone goes on and is refused below for its
  // missing start_capture_id.
  if (!any(kElementKeys)) return std::optional<std::pair<desktop::Point, desktop::Point>>();
  if (any(kCoordinateKeys)) return std::unexpected(render(TextCode::DeskDragMixed));

  const auto start_ref = capture_reference(arguments, "start_capture_id", "start_element_id");
  if (!start_ref) return std::unexpected(start_ref.error());
  const auto end_ref = capture_reference(arguments, "end_capture_id", "end_element_id");
  if (!end_ref) return std::unexpected(end_ref.error());
  auto start = client.resolve_capture_element(start_ref->capture_id, start_ref->element_id);
  if (!start) return std::unexpected(start.error().to_string());
  auto end = client.resolve_capture_element(end_ref->capture_id, end_ref->element_id);
  if (!end) return std::unexpected(end.error().to_string());

  // Only the window recorded by the start capture is raised; when there is none, the step is
  // skipped and the drag goes on to validation.
  if (const auto& window = start->first.target(); window && !ensure_foreground_confirmed(client, window->hwnd)) {
    return std::unexpected(render(TextCode::DeskDragWindowNotActivated));
  }
  // Both contexts are validated before either capture is spent, so an outdated end does not use up
  // the start.
  if (auto valid = client.validate_capture_context(start->first); !valid) return std::unexpected(valid.error().to_string());
  if (auto valid = client.validate_capture_context(end->first); !valid) return std::unexpected(valid.error().to_string());
  if (auto spent = client.consume_capture(start_ref->capture_id); !spent) return std::unexpected(spent.error().to_string());
  // A drag within one capture names the same id twice, and it must be spent only once: the second
  // attempt would ask for a capture already used.
  if (end_ref->capture_id != start_ref->capture_id) {
    if (auto spent = client.consume_capture(end_ref->capture_id); !spent) return std::unexpected(spent.error().to_string());
  }
  return std::optional(std::pair{start->second, end->second});
}

}  // namespace velkor::desktop_tools
