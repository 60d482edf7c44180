#pragma once
// Clipboard text on X11. X keeps no clipboard contents itself: text is there only while a client owns the
// CLIPBOARD selection and answers requests for it. A selection owner with its own connection and thread
// lives as long as the process and serves the text written last (UTF8_STRING, STRING, TEXT, TARGETS, and
// INCR transfers for text too large for one request), so written text stays pasteable after write_text
// returns.

#include <string_view>

#include "desktop/desktop_error.hpp"

namespace velkor::desktop {

// Makes `text` the clipboard's content (the empty text clears it). Fails when the display cannot be
// reached or another client keeps the selection.
DesktopResult<void> write_text(std::string_view text);

}  // namespace velkor::desktop
