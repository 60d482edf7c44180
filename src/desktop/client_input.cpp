// The desktop client's pointer and text operations over the process-wide input device.

#include <chrono>
#include <thread>

#include "desktop/client.hpp"
#include "desktop/input.hpp"

namespace velkor::desktop {
namespace {

// After each click of a double click, so the application sees two clicks rather than one press.
constexpr auto kClickPause = std::chrono::milliseconds(50);
// How long mouse_hover holds the caller after the move, so the pointer has rested on the spot
// before the result is returned.
constexpr auto kHoverPause = std::chrono::milliseconds(300);
// Between typed text and the Enter that submits it.
constexpr auto kEnterPause = std::chrono::milliseconds(50);

// The match is exact and case-sensitive: "left" gives Left, while "Left" or an empty name gives
// nullopt, which mouse_click turns into an error.
std::optional<MouseButton> button_named(std::string_view name) {
  if (name == "left") return MouseButton::Left;
  if (name == "right") return MouseButton::Right;
  if (name == "middle") return MouseButton::Middle;
  return std::nullopt;
}

// Merges `extra` over the two default fields, so a key of the same name in `extra` wins.
// "verified" starts as false because sending input does not show that the application reacted.
Json dispatched(Json extra) {
  Json out{{"status", "dispatched"}, {"verified", false}};
  for (auto& [key, value] : extra.items()) out[key] = std::move(value);
  return out;
}

}  // namespace

// Unlike a click, scroll or drag, a plain move leaves the remembered captures valid.
Result<Json> DesktopClient::mouse_move(std::int32_t x, std::int32_t y) const {
  if (auto moved = move_to(x, y, state_->input()); !moved) return fail(moved.error().to_error());
  return result_ok(dispatched(Json{{"x", x}, {"y", y}}));
}

Result<Json> DesktopClient::mouse_click(std::int32_t x, std::int32_t y, std::string_view button,
                                        std::int32_t clicks) const {
  // Both arguments are checked before anything changes, so a rejected call neither drops captures
  // nor moves the pointer.
  if (clicks != 1 && clicks != 2) return result_err("clicks must be 1 or 2");
  const auto b = button_named(button);
  if (!b) return result_err("unsupported mouse button");
  // Captures are invalidated before the first event goes out, so a click that fails halfway cannot
  // leave them in use; if invalidation itself fails, nothing is sent.
  if (auto s = invalidate_captures(); !s) return fail(s.error());
  InputDevice& input = state_->input();
  for (std::int32_t i = 0; i < clicks; ++i) {
    // The move is repeated for each click, so the second one is aimed at the same point even if
    // the pointer was moved during the pause.
    if (auto moved = move_to(x, y, input); !moved) return fail(moved.error().to_error());
    auto clicked = input.with_input<void>([&](InputBackend& in) { return in.button(*b, Press::Click); });
    if (!clicked) return fail(clicked.error().to_error());
    // A double click sleeps after both clicks, about 100 ms in total; a single click does not
    // sleep.
    if (clicks > 1) std::this_thread::sleep_for(kClickPause);
  }
  return result_ok(Json{{"status", "dispatched"},
                        {"x", x},
                        {"y", y},
                        {"coordinate_space", "screen"},
                        {"coordinate_units", "physical_pixels"},
                        {"button", button},
                        {"clicks", clicks},
                        {"verified", false}});
}

Result<Json> DesktopClient::mouse_hover(std::int32_t x, std::int32_t y) const {
  if (auto moved = move_to(x, y, state_->input()); !moved) return fail(moved.error().to_error());
  std::this_thread::sleep_for(kHoverPause);
  return result_ok(dispatched(Json{{"x", x}, {"y", y}, {"action", "hover"}}));
}

Result<Json> DesktopClient::mouse_scroll(std::string_view direction, std::int32_t amount) const {
  if (auto s = invalidate_captures(); !s) return fail(s.error());
  if (auto scrolled = scroll(direction, amount, state_->input()); !scrolled) return fail(scrolled.error().to_error());
  return result_ok(dispatched(Json{{"direction", direction}, {"amount", amount}}));
}

Result<Json> DesktopClient::mouse_position() const {
  auto at = position(state_->input());
  if (!at) return fail(at.error().to_error());
  return result_ok(Json{{"x", at->x}, {"y", at->y}, {"coordinate_space", "screen"}, {"coordinate_units", "physical_pixels"}});
}

Status DesktopClient::mouse_drag(Point start, Point end) const {
  if (auto s = invalidate_captures(); !s) return fail(s.error());
  if (auto dragged = drag(start, end, {}, state_->input()); !dragged) return fail(dragged.error().to_error());
  return {};
}

// Empty text skips typing, so with `enter` set only the key is sent. The reported "chars" is the
// length of `text` in bytes.
Result<Json> DesktopClient::input_send(std::string_view text, bool enter) const {
  if (auto s = invalidate_captures(); !s) return fail(s.error());
  InputDevice& input = state_->input();
  if (!text.empty()) {
    // A typing error returns here, before Enter, so partly typed text is not submitted.
    if (auto typed = type_text(text, input); !typed) return fail(typed.error().to_error());
  }
  if (enter) {
    std::this_thread::sleep_for(kEnterPause);
    if (auto pressed = press_key("enter", input); !pressed) return fail(pressed.error().to_error());
  }
  return result_ok(
      Json{{"chars", text.size()}, {"enter", enter}, {"dispatch_state", "sent"}, {"effect", "unverifiable"}});
}

}  // namespace velkor::desktop
