#include "desktop/input.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <xdo.h>
}
// Xlib's macros would rename the program's own types below.
#undef Status
#undef Bool
#undef None

#include "utils/locked.hpp"

namespace velkor::desktop {
namespace {

DesktopError input_error(std::string text) { return DesktopError::input_failed(std::move(text)); }

// Per character of typed text: the pause libxdo's own tool uses, short enough for a sentence and long
// enough for clients to read each temporarily mapped key.
constexpr useconds_t kTypeDelayMicros = 12000;

class XdoBackend final : public InputBackend {
 public:
  explicit XdoBackend(xdo_t* xdo) : xdo_(xdo) {}
  ~XdoBackend() override { xdo_free(xdo_); }

  DesktopResult<void> move_to(std::int32_t x, std::int32_t y) override {
    if (xdo_move_mouse(xdo_, x, y, 0) != XDO_SUCCESS) return std::unexpected(input_error(fmt::format("moving the pointer to ({}, {}) failed", x, y)));
    return {};
  }

  DesktopResult<Point> position() override {
    int x = 0, y = 0, screen = 0;
    if (xdo_get_mouse_location(xdo_, &x, &y, &screen) != XDO_SUCCESS) return std::unexpected(input_error("reading the pointer position failed"));
    return Point{x, y};
  }

  DesktopResult<void> button(MouseButton b, Press press) override { return button_number(number(b), press); }

  DesktopResult<void> key(const InputKey& k, Press press) override {
    int rc = XDO_SUCCESS;
    switch (press) {
      case Press::Down: rc = xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, k.keysym.c_str(), 0); break;
      case Press::Up: rc = xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, k.keysym.c_str(), 0); break;
      case Press::Click: rc = xdo_send_keysequence_window(xdo_, CURRENTWINDOW, k.keysym.c_str(), 0); break;
    }
    if (rc != XDO_SUCCESS) return std::unexpected(input_error(fmt::format("sending key {} failed", k.keysym)));
    return {};
  }

  DesktopResult<void> scroll(std::int32_t steps, bool horizontal) override {
    // X reports wheel steps as clicks of buttons 4 (up), 5 (down), 6 (left) and 7 (right).
    const int b = horizontal ? (steps < 0 ? 6 : 7) : (steps < 0 ? 4 : 5);
    const std::int64_t n = steps < 0 ? -std::int64_t{steps} : steps;
    for (std::int64_t i = 0; i < n; ++i) {
      if (auto r = button_number(b, Press::Click); !r) return r;
    }
    return {};
  }

  DesktopResult<void> text(std::string_view text) override {
    const std::string owned(text);
    if (xdo_enter_text_window(xdo_, CURRENTWINDOW, owned.c_str(), kTypeDelayMicros) != XDO_SUCCESS) {
      return std::unexpected(input_error("typing the text failed"));
    }
    return {};
  }

 private:
  static int number(MouseButton b) {
    switch (b) {
      case MouseButton::Left: return 1;
      case MouseButton::Middle: return 2;
      case MouseButton::Right: return 3;
    }
    return 1;
  }

  DesktopResult<void> button_number(int b, Press press) {
    int rc = XDO_SUCCESS;
    switch (press) {
      case Press::Down: rc = xdo_mouse_down(xdo_, CURRENTWINDOW, b); break;
      case Press::Up: rc = xdo_mouse_up(xdo_, CURRENTWINDOW, b); break;
      case Press::Click: rc = xdo_click_window(xdo_, CURRENTWINDOW, b); break;
    }
    if (rc != XDO_SUCCESS) return std::unexpected(input_error(fmt::format("mouse button {} failed", b)));
    return {};
  }

  xdo_t* xdo_;
};

std::expected<std::unique_ptr<InputBackend>, std::string> make_xdo() {
  xdo_t* xdo = xdo_new(nullptr);
  if (xdo == nullptr) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display \"{}\"", display != nullptr ? display : ""));
  }
  return std::make_unique<XdoBackend>(xdo);
}

template <typename T>
DesktopResult<T> run(InputDevice& device, const std::function<DesktopResult<T>(InputBackend&)>& op) {
  return device.with_input<T>(op);
}

DesktopResult<void> click_with(InputDevice& device, std::int32_t x, std::int32_t y, MouseButton b) {
  if (auto r = move_to(x, y, device); !r) return r;
  return run<void>(device, [&](InputBackend& in) { return in.button(b, Press::Click); });
}

}  // namespace

DesktopResult<InputBackend*> InputDevice::ready() {
  if (poisoned_) return std::unexpected(input_error(std::string("input lock: ") + kPoisonedLockText));
  if (!backend_) {
    auto made = factory_();
    if (!made) return std::unexpected(input_error("input initialization failed: " + made.error()));
    backend_ = std::move(*made);
  }
  return backend_.get();
}

InputDevice& process_input() {
  static InputDevice device(make_xdo);
  return device;
}

HeldInput::~HeldInput() {
  while (release_last()) {
  }
}

bool HeldInput::release_last() {
  if (held_.empty()) return false;
  const MouseButton b = held_.back();
  held_.pop_back();
  auto r = device_.with_input<void>([&](InputBackend& in) { return in.button(b, Press::Up); });
  if (!r) error_ = r.error();
  return true;
}

DesktopResult<void> move_to(std::int32_t x, std::int32_t y, InputDevice& device) {
  return run<void>(device, [&](InputBackend& in) { return in.move_to(x, y); });
}

DesktopResult<Point> position(InputDevice& device) {
  return run<Point>(device, [](InputBackend& in) { return in.position(); });
}

DesktopResult<void> click(std::int32_t x, std::int32_t y, InputDevice& device) { return click_with(device, x, y, MouseButton::Left); }
DesktopResult<void> right_click(std::int32_t x, std::int32_t y, InputDevice& device) { return click_with(device, x, y, MouseButton::Right); }
DesktopResult<void> middle_click(std::int32_t x, std::int32_t y, InputDevice& device) { return click_with(device, x, y, MouseButton::Middle); }

DesktopResult<void> scroll(std::string_view direction, std::int32_t amount, InputDevice& device) {
  auto steps = scroll_delta(direction, amount);
  if (!steps) return std::unexpected(steps.error());
  const bool horizontal = scroll_is_horizontal(direction);
  return run<void>(device, [&](InputBackend& in) { return in.scroll(*steps, horizontal); });
}

DesktopResult<void> drag(Point start, Point end, std::stop_token stop, InputDevice& device) {
  if (auto r = move_to(start.x, start.y, device); !r) return r;
  std::optional<DesktopError> release_error;
  HeldInput held(device, release_error);
  held.push(MouseButton::Left);
  if (auto r = run<void>(device, [](InputBackend& in) { return in.button(MouseButton::Left, Press::Down); }); !r) return r;
  for (const Point& p : drag_path(start.x, start.y, end.x, end.y, kDragSteps)) {
    if (auto r = move_to(p.x, p.y, device); !r) return r;
    if (stop.stop_requested()) return std::unexpected(input_error("drag cancelled"));
    std::this_thread::sleep_for(kDragStepPause);
  }
  held.release_last();
  if (release_error) return std::unexpected(*release_error);
  return {};
}

DesktopResult<void> press_key(std::string_view name, InputDevice& device) {
  auto code = key_to_vk(name);
  if (!code) return std::unexpected(code.error());
  auto key = vk_to_input_key(*code);
  if (!key) return std::unexpected(key.error());
  return run<void>(device, [&](InputBackend& in) { return in.key(*key, Press::Click); });
}

DesktopResult<void> hotkey(const std::vector<std::string>& names, InputDevice& device) {
  if (auto v = validate_keys(names); !v) return v;
  std::vector<InputKey> keys;
  for (const auto& n : names) {
    auto code = key_to_vk(n);
    if (!code) return std::unexpected(code.error());
    auto key = vk_to_input_key(*code);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return run<void>(device, [&](InputBackend& in) -> DesktopResult<void> {
    std::optional<DesktopError> failure;
    std::size_t pressed = 0;
    for (const auto& k : keys) {
      ++pressed;  // recorded before the press, so a key whose press failed is released too
      if (auto r = in.key(k, Press::Down); !r) {
        failure = r.error();
        break;
      }
    }
    while (pressed > 0) {
      --pressed;
      if (auto r = in.key(keys[pressed], Press::Up); !r && !failure) failure = r.error();
    }
    if (failure) return std::unexpected(*failure);
    return {};
  });
}

DesktopResult<void> type_text(std::string_view text, InputDevice& device) {
  return run<void>(device, [&](InputBackend& in) { return in.text(text); });
}

}  // namespace velkor::desktop
