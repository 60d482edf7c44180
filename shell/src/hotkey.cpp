#include "src/hotkey.hpp"

#include <string>
#include <vector>

#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::shell {

namespace {

struct ProgramShortcut {
  std::string_view grabbed;  // as the window shell takes it
  std::string_view shown;    // as the user presses it
  bool tool = false;
};

constexpr ProgramShortcut kProgramShortcuts[] = {
    {"control+KeyQ", "Ctrl+Q", false},    {"shift+control+KeyQ", "Ctrl+Shift+Q", false},
    {"control+Digit1", "Ctrl+1", true},   {"control+Digit2", "Ctrl+2", true},
    {"control+Digit3", "Ctrl+3", true}};

}  // namespace

void register_program_shortcuts(const ShortcutGrab& grab) {
  for (const ProgramShortcut& s : kProgramShortcuts) {
    const std::optional<std::string> refused = grab(s.grabbed);
    if (!refused) continue;
    if (s.tool) {
      VLOG_WARN("Failed to register desktop tool shortcut {}: {}", s.shown, *refused);
    } else {
      VLOG_WARN("Failed to register global shortcut {}: {}", s.shown, *refused);
    }
  }
  VLOG_INFO("Global shortcuts: Ctrl+Q(pause/resume) Ctrl+Shift+Q(stop) Ctrl+1(截图) Ctrl+2(选区) Ctrl+3(取色)");
}

std::optional<std::string_view> desktop_tool_for_hotkey(std::string_view shortcut) {
  std::string lower(shortcut);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  while (true) {
    const auto plus = rest.find('+');
    parts.push_back(trim_white_space(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  bool control = false;
  for (auto p : parts) control = control || p == "control" || p == "ctrl";
  if (!control) return std::nullopt;
  for (std::string_view other : {"shift", "alt", "super"}) {
    if (lower.find(other) != std::string::npos) return std::nullopt;
  }
  std::string_view key = parts.back();
  if (key.size() >= 5) {
    if (!key.starts_with("digit")) return std::nullopt;
    key.remove_prefix(5);
  }
  if (key == "1") return "screenshot";
  if (key == "2") return "picker";
  if (key == "3") return "color_picker";
  return std::nullopt;
}

}  // namespace velkor::shell
