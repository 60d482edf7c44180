#pragma once
// Bringing an input tool's window to the front before anything is sent, and telling the model afterwards
// when the front window changed under its input. None of these fails: a failed question folds into false
// or into a note.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/client.hpp"

namespace velkor::desktop_tools {

// How long input waits for an activated window to be the active one before it gives up.
inline constexpr auto kForegroundConfirmLimit = std::chrono::milliseconds(1000);
inline constexpr auto kForegroundConfirmPoll = std::chrono::milliseconds(25);

// Whether the window manager names the window as the active one (_NET_ACTIVE_WINDOW equal to it).
bool check_foreground(const desktop::DesktopClient& client, std::int32_t hwnd);

// True at once when the window is in front (no request, no wait); otherwise whether an activation request
// was delivered. The window manager may ignore the request: callers that need the window in front check.
bool ensure_foreground(const desktop::DesktopClient& client, std::int32_t hwnd);

// After an activation request: whether the window manager names the window active within
// kForegroundConfirmLimit (it may ignore the request, or honour it late).
bool confirm_foreground(const desktop::DesktopClient& client, std::int32_t hwnd);

// ensure_foreground, then, when a request had to be sent, the window actually named active within
// kForegroundConfirmLimit. Input must never land in whatever window the window manager left in front:
// typed text may be a secret or a command followed by Enter, and a click or drag aimed at a window that
// did not come forward presses whatever lies over its place.
bool ensure_foreground_confirmed(const desktop::DesktopClient& client, std::int32_t hwnd);

// After input for `hwnd` was sent: empty while it is still in front, else a note beginning with "；" that
// names the window now in front (same program or another) or says the target is not in front.
std::string foreground_note(const desktop::DesktopClient& client, std::int32_t hwnd);

}  // namespace velkor::desktop_tools
