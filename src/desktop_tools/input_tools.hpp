#pragma once
// The three input tools: the pointer ("desktop_mouse"), the drag ("desktop_mouse_drag") and the keyboard
// ("desktop_input"). Each reads and checks its arguments, names its target and brings it to the front
// before the first event; an error text made before any event is handed on by the executor as "not_sent",
// and a failure once events go out is already encoded ("unknown", or "partial" after typed text).

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/client.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::desktop_tools {

// The most wheel notches one scroll sends. Each notch is a click of a wheel button under the process-wide
// input lock, so the amount bounds how long one call keeps every other input waiting.
inline constexpr std::int32_t kMaxScrollNotches = 100;

tools::ToolOutcome desktop_mouse(const desktop::DesktopClient& client, const Json& arguments);
tools::ToolOutcome desktop_mouse_drag(const desktop::DesktopClient& client, const Json& arguments);
// `run` is the call's run: a saved locator's window is found under its owner, and its stop cuts that short.
tools::ToolOutcome desktop_input(const tools::ToolRegistry& registry, const desktop::DesktopClient& client,
                                 const Json& arguments, const tools::ToolRun& run = {});

// The keys a "send" value presses after typed text: none for exactly "none", else its parts split at "+",
// each trimmed and lower-cased (empty parts stay, and are refused as unknown keys).
std::vector<std::string> send_chord(const std::string& send);

}  // namespace velkor::desktop_tools
