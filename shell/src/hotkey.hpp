#pragma once
// Global shortcuts: Ctrl+Q and Ctrl+Shift+Q pause, resume and stop the workflow run owning the HUD; Ctrl+1,
// Ctrl+2 and Ctrl+3 open a desktop tool in the frontend (screenshot, picker, colour picker).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell {

// The tool for a shortcut text such as "Control+Digit1" or "ctrl + 2"; nothing for any other shortcut
// (another digit, or Shift, Alt or Super held as well).
std::optional<std::string_view> desktop_tool_for_hotkey(std::string_view shortcut);

// Grabs one global shortcut, given as the window shell takes it ("control+KeyQ"); why not, when it failed.
using ShortcutGrab = std::function<std::optional<std::string>(std::string_view)>;

// Grabs the program's five shortcuts, the workflow ones first: one that another program holds is logged under
// the name the user knows it by ("Ctrl+Q"), and the next is grabbed all the same.
void register_program_shortcuts(const ShortcutGrab& grab);

}  // namespace velkor::shell
