#pragma once
// Window management on an X11 display with an EWMH window manager: list the client windows, describe,
// move, resize and activate one, tell the active window. Every call opens its own connection and keeps
// nothing; failures are Tool errors.

#include <cstdint>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::desktop {

// {"success": true, "result": [window record, ...]} in the order of _NET_CLIENT_LIST. Windows that vanish
// while the list is read are left out.
[[nodiscard]] Result<Json> windows_list();

// The window record: hwnd, title, x, y, width, height, process_id, process_name. The rectangle is the
// window's inside in root (screen) coordinates, so a window the window manager framed reports where it
// shows on the screen, not its offset inside the frame.
[[nodiscard]] Result<Json> window_info(std::uint32_t hwnd);

// Requests; success means the request reached the server (the window manager may adjust or refuse it).
[[nodiscard]] Result<Json> window_move(std::uint32_t hwnd, std::int32_t x, std::int32_t y);
[[nodiscard]] Result<Json> window_resize(std::uint32_t hwnd, std::int32_t width, std::int32_t height);
// Asks the window manager to activate the window and gives it 200 ms to act.
[[nodiscard]] Result<Json> window_activate(std::uint32_t hwnd);

// {"success": true, "result": {"hwnd": active}}; with no active window known, hwnd 0 and a note.
[[nodiscard]] Result<Json> foreground_hwnd();
[[nodiscard]] Result<Json> window_is_foreground(std::uint32_t hwnd);

// The note foreground_hwnd gives when no active window is known.
inline constexpr const char* kNoActiveWindowNote =
    "未检测到活动窗口（_NET_ACTIVE_WINDOW 属性为空）。如使用 Wayland 桌面环境，窗口管理功能不可用，请切换到 X11 会话。";

}  // namespace velkor::desktop
