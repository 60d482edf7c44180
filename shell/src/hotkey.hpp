#pragma once
// Global shortcuts that open a desktop tool in the frontend: Ctrl+1 screenshot, Ctrl+2 picker,
// Ctrl+3 colour picker.

#include <optional>
#include <string_view>

namespace velkor::shell {

// The tool for a shortcut text such as "Control+Digit1" or "ctrl + 2"; nothing for any other shortcut
// (another digit, or Shift, Alt or Super held as well).
std::optional<std::string_view> desktop_tool_for_hotkey(std::string_view shortcut);

}  // namespace velkor::shell
