#pragma once
// System-wide shortcuts on X11: key grabs on the root window and a GDK filter that reports the grabbed
// keys. Kept apart because Xlib's macros (Status, None, Bool, ...) clash with the program's names.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell::window {

// Brings a shown window to the front with the X server's current time as the user's time: a window manager
// that guards the focus (openbox) refuses a request without one, and the window the user just called up
// with a shortcut would then not take the keys. Falls back to a plain present off X11. UI thread only.
void present_now(void* gtk_window);

// The X server's time now (a round trip), 0 off X11 or for a window not realized yet. UI thread only.
std::uint32_t x_server_time(void* gtk_window);
// The latest user time the display has taken (input events, and the window manager's time on a close it
// passes on), 0 off X11 or when there was none. UI thread only.
std::uint32_t x_user_time(void* gtk_widget);

class X11Hotkeys {
 public:
  X11Hotkeys();
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Grabs "control+Digit1", "shift+control+KeyQ" (modifiers shift, control, alt, super; keys DigitN and
  // KeyX). Answers an error text when there is no X11 display, the key is unknown or another program holds
  // it. UI thread only.
  std::optional<std::string> grab(std::string_view shortcut);
  // Called on the UI thread with the shortcut's text (modifiers in the order shift, control, alt, super).
  void set_handler(std::function<void(std::string)> handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::shell::window
