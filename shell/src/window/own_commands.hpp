#pragma once
// The commands the window shell answers itself, acting on the window that sent the call (the title bar's
// buttons, dragging, the file chooser, the clipboard a paste reads); every other name goes to the command
// registry.

#include <algorithm>
#include <iterator>
#include <string_view>

namespace velkor::shell::window {

inline constexpr std::string_view kWindowOwnCommands[] = {
    "clipboard_read_files", "clipboard_read_image", "clipboard_read_text", "dialog_open", "dialog_save", "drop_read_files", "window_close", "window_hide", "window_minimize", "window_start_dragging", "window_toggle_maximize",
};

constexpr bool is_window_own_command(std::string_view name) {
  return std::find(std::begin(kWindowOwnCommands), std::end(kWindowOwnCommands), name) != std::end(kWindowOwnCommands);
}

}  // namespace velkor::shell::window
