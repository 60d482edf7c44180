#pragma once
// The window management tools and the clipboard tools: each reads its arguments and makes one call into
// the X11 layer, whose outcome the envelope renders unchanged (an activation also reads back whether it
// took).

#include "desktop/client.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_tools {

Result<Json> desktop_windows_list();
// The rest need a window id; a call without one never reaches these (the executor refuses it first).
Result<Json> desktop_window_info(std::int32_t hwnd);
// "foreground" says whether the window manager named the window active after the request, not merely
// that the request was sent.
Result<Json> desktop_window_activate(const desktop::DesktopClient& client, std::int32_t hwnd);
// x, y default 0.
Result<Json> desktop_window_move(std::int32_t hwnd, const Json& arguments);
// width 800, height 600 by default.
Result<Json> desktop_window_resize(std::int32_t hwnd, const Json& arguments);

// {"chars": byte length}; a text that is not a string writes the empty text.
Result<Json> desktop_clipboard_write(const Json& arguments);
Result<Json> desktop_clipboard_clean();

}  // namespace velkor::desktop_tools
