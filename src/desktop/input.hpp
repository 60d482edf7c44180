#pragma once
// Keyboard and mouse input under one process-wide input lock. Each primitive holds the lock for its one
// service call; a hot key holds it across the whole chord so no other input splits it. Buttons and keys an
// operation pressed are released even when it fails.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_error.hpp"
#include "desktop/keys.hpp"

namespace velkor::desktop {

enum class MouseButton : unsigned char { Left, Middle, Right };
enum class Press : unsigned char { Down, Up, Click };

// The keyboard and mouse injection service: absolute pointer moves, buttons and keys, wheel steps, text.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual DesktopResult<void> move_to(std::int32_t x, std::int32_t y) = 0;
  virtual DesktopResult<Point> position() = 0;
  virtual DesktopResult<void> button(MouseButton button, Press press) = 0;
  virtual DesktopResult<void> key(const InputKey& key, Press press) = 0;
  // Positive steps scroll down or right.
  virtual DesktopResult<void> scroll(std::int32_t steps, bool horizontal) = 0;
  virtual DesktopResult<void> text(std::string_view text) = 0;
};

// The input lock with its lazily made service. A holder that throws poisons it: every later operation then
// fails with "input lock: poisoned lock: another task failed inside".
class InputDevice {
 public:
  // Makes the service on first use; a failure is its connection text, and the next use tries again.
  using Factory = std::function<std::expected<std::unique_ptr<InputBackend>, std::string>()>;
  explicit InputDevice(Factory factory) : factory_(std::move(factory)) {}

  // Runs one operation on the service under the lock.
  template <typename T>
  DesktopResult<T> with_input(const std::function<DesktopResult<T>(InputBackend&)>& op) {
    std::unique_lock lock(mutex_);
    auto backend = ready();
    if (!backend) return std::unexpected(backend.error());
    try {
      return op(**backend);
    } catch (const std::exception& e) {
      poisoned_ = true;
      return std::unexpected(DesktopError::input_failed(std::string("input operation failed: ") + e.what()));
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(DesktopError::input_failed("input operation failed"));
    }
  }

 private:
  DesktopResult<InputBackend*> ready();

  Factory factory_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<InputBackend> backend_;
};

// The process's input: XTest through libxdo on the display named by DISPLAY, made by the first operation
// and kept for the life of the process.
InputDevice& process_input();

// Buttons an operation pressed, released in reverse order when it ends however it ends. A failed release
// is written into the operation's error slot.
class HeldInput {
 public:
  HeldInput(InputDevice& device, std::optional<DesktopError>& error) : device_(device), error_(error) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  ~HeldInput();
  void push(MouseButton b) { held_.push_back(b); }
  // Releases the button pushed last; whether there was one.
  bool release_last();

 private:
  InputDevice& device_;
  std::optional<DesktopError>& error_;
  std::vector<MouseButton> held_;
};

DesktopResult<void> move_to(std::int32_t x, std::int32_t y, InputDevice& device = process_input());
DesktopResult<Point> position(InputDevice& device = process_input());
DesktopResult<void> click(std::int32_t x, std::int32_t y, InputDevice& device = process_input());
DesktopResult<void> right_click(std::int32_t x, std::int32_t y, InputDevice& device = process_input());
DesktopResult<void> middle_click(std::int32_t x, std::int32_t y, InputDevice& device = process_input());
// "up", "down", "left" or "right" by `amount` wheel steps.
DesktopResult<void> scroll(std::string_view direction, std::int32_t amount, InputDevice& device = process_input());

// The pause between the moves of a drag, taken without the input lock.
inline constexpr auto kDragStepPause = std::chrono::milliseconds(10);
inline constexpr std::uint32_t kDragSteps = 20;
// Left-button drag along drag_path in 20 moves; a stop request ends it early (the button is released).
DesktopResult<void> drag(Point start, Point end, std::stop_token stop = {}, InputDevice& device = process_input());

DesktopResult<void> press_key(std::string_view name, InputDevice& device = process_input());
// Presses the keys in order and releases them in reverse, under one hold of the lock.
DesktopResult<void> hotkey(const std::vector<std::string>& names, InputDevice& device = process_input());
// The whole text as one text-entry request (any Unicode text).
DesktopResult<void> type_text(std::string_view text, InputDevice& device = process_input());

}  // namespace velkor::desktop
