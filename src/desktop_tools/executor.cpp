/*
 * Selects a desktop tool by its exact name and runs it. The outer entry calls the inner one, which
 * checks the name, walks a chain of comparisons and returns the first match's outcome. Tools that
 * give a desktop answer are wrapped into a tool result here, while the input tools build their own
 * outcome. On the way out the outer entry makes sure that an input tool's error carries a dispatch
 * state.
 */
#include "desktop_tools/executor.hpp"

#include <algorithm>
#include <array>

#include "desktop_tools/arguments.hpp"
#include "desktop_tools/envelope.hpp"
#include "desktop_tools/input_tools.hpp"
#include "desktop_tools/window_tools.hpp"
#include "tools/desktop_handles.hpp"

namespace velkor::desktop_tools {
namespace {

constexpr std::array<std::string_view, 3> kInputTools = {"desktop_mouse", "desktop_mouse_drag", "desktop_input"};
// Each name needs a branch in execute_desktop_tool_inner or must be taken by execute_looking_tool.
// A listed name that neither handles falls through to the last line and cleans the clipboard.
constexpr std::array<std::string_view, 20> kDesktopTools = {
    "desktop_mouse",         "desktop_mouse_drag",      "desktop_input",         "desktop_clipboard_clean",
    "desktop_clipboard_write", "desktop_screenshot",    "desktop_screen_size",   "desktop_window_screenshot",
    "desktop_windows_list",  "desktop_window_activate", "desktop_window_move",   "desktop_window_resize",
    "desktop_window_info",   "desktop_perceive",        "desktop_vision",        "desktop_find_image",
    "desktop_find_color",    "desktop_find_multi_color", "desktop_find_text",    "desktop_wait_for"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The four window tools read their window before anything else of theirs runs.
template <typename F>
tools::ToolOutcome with_window(const Json& arguments, F&& run) {
  // A missing or unreadable id ends the call before `run` starts, so a window tool can rely on
  // having an id and need not check for one itself.
  const auto hwnd = window_id(arguments);
  if (!hwnd) return std::unexpected(std::string(kHwndRequired));
  return wrap_desktop_result(run(*hwnd));
}

}  // namespace

bool is_input_tool(std::string_view name) { return listed(kInputTools, name); }
bool is_desktop_tool(std::string_view name) { return listed(kDesktopTools, name); }
bool is_available(std::string_view name) {
  return is_desktop_tool(name);
}

tools::ToolOutcome execute_desktop_tool_inner(const tools::ToolRegistry& registry, const desktop::DesktopClient& client,
                                              std::string_view name, const Json& arguments, const CaptureStep& step,
                                              const LookingEnvironment& looking, const tools::ToolRun& run) {
  if (!is_desktop_tool(name)) return std::unexpected(std::string(kUnknownDesktopTool) + std::string(name));
  if (!is_available(name)) return ToolResult::failure(std::string(tools::kDesktopFamilyUnavailable));

  // These three are not wrapped: their errors may already be encoded with a dispatch state, and
  // wrapping is for plain desktop answers.
  if (name == "desktop_mouse") return desktop_mouse(client, arguments);
  if (name == "desktop_mouse_drag") return desktop_mouse_drag(client, arguments);
  if (name == "desktop_input") return desktop_input(registry, client, arguments, run);
  if (name == "desktop_screenshot") return wrap_desktop_result(desktop_screenshot(client, arguments, step));
  if (name == "desktop_window_screenshot") return wrap_desktop_result(desktop_window_screenshot(client, arguments, step));
  if (name == "desktop_screen_size") return wrap_desktop_result(desktop_screen_size());
  if (name == "desktop_windows_list") return wrap_desktop_result(desktop_windows_list());
  if (name == "desktop_window_info") return with_window(arguments, desktop_window_info);
  if (name == "desktop_window_activate") {
    return with_window(arguments, [&](std::int32_t hwnd) { return desktop_window_activate(client, hwnd); });
  }
  if (name == "desktop_window_move") {
    return with_window(arguments, [&](std::int32_t hwnd) { return desktop_window_move(hwnd, arguments); });
  }
  if (name == "desktop_window_resize") {
    return with_window(arguments, [&](std::int32_t hwnd) { return desktop_window_resize(hwnd, arguments); });
  }
  // An empty optional means the name is not a looking tool and the chain goes on. Any value ends
  // the call, a failed outcome included.
  if (auto looked = execute_looking_tool(client, name, arguments, looking)) return std::move(*looked);
  if (name == "desktop_clipboard_write") return wrap_desktop_result(desktop_clipboard_write(arguments));
  return wrap_desktop_result(desktop_clipboard_clean());
}

tools::ToolOutcome execute_desktop_tool(const tools::ToolRegistry& registry, const desktop::DesktopClient& client,
                                        std::string_view name, const Json& arguments, const CaptureStep& step,
                                        const LookingEnvironment& looking, const tools::ToolRun& run) {
  auto outcome = execute_desktop_tool_inner(registry, client, name, arguments, step, looking, run);
  // Not sent fits the errors that come back unencoded, such as a refused argument or a window that
  // could not be raised. Errors the tool encoded itself as unknown or partial keep that state.
  // Other tools' errors leave as plain text.
  if (!outcome && is_input_tool(name)) return std::unexpected(action_error(DispatchState::NotSent, outcome.error()));
  return outcome;
}

}  // namespace velkor::desktop_tools
